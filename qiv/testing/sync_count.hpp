// The syncs a program made: how a test holds a piece of work to its fewest
// flushes, counted at the system call.
//
//   const long before = qiv::testing::syncs_so_far();
//   open_a_new_store();
//   EXPECT_EQ(qiv::testing::syncs_so_far() - before, 2);
//
// A program that calls syncs_so_far gets this library's own fdatasync and
// fsync in place of the C library's, for SQLite and for our code alike:
// they make the same system call and count it. Every thread's count.
#pragma once

namespace qiv::testing {

// The fdatasync and fsync calls of this program since it started.
long syncs_so_far();

}  // namespace qiv::testing
