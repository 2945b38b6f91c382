// The runtime's limits on what it reads into a turn, in one table: each
// name, its value and why it is what it is. A refusal that states a limit
// builds its words from the constant here.
//
// Limits of the runtime not yet gathered here still sit beside their one
// user (kMax... and k...Bytes in the sub-folders).
#pragma once

#include <cstddef>

namespace qiv::runtime::skills {

// One file of a skill (its SKILL.md, a file beside it, a file of a
// package): read whole into a turn, so no larger than a model reads at once.
inline constexpr std::size_t kFileBytes = 65'536;
// Walking a skill's folder stops after this many entries, so a skill that
// points at a large tree cannot stall a turn.
inline constexpr std::size_t kWalkEntries = 1'024;
// A skill's instructions as skills.read hands them to the model; the rest
// is said to be clipped.
inline constexpr std::size_t kInstructionChars = 24'000;
// The files beside a skill's instructions that skills.read lists.
inline constexpr std::size_t kListedFiles = 40;
// The files of one skill package.
inline constexpr std::size_t kPackageFiles = 64;

}  // namespace qiv::runtime::skills
