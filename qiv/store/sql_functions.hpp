// The SQL functions of the store's schema, for a connection the store did
// not open itself (a test's bare connection).
#pragma once

struct sqlite3;

namespace qiv::store {

// Defines on a connection the SQL functions the store's schema is built on:
// octet_length (bytes, where LENGTH counts characters) and words_key (an
// index over board goals holds it). Every connection that writes the
// records table needs them; Connection::open defines them itself. False
// when SQLite refuses.
[[nodiscard]] bool define_store_functions(sqlite3* db);

}  // namespace qiv::store
