// The database a new store of this build starts from: made while the program
// is built, by qiv-store-image (make_image.cpp) through new_database_file, and
// carried in the program. The product gives it to StoreOptions::new_database.
#pragma once

#include <cstdint>
#include <span>

namespace qiv::store {

std::span<const std::uint8_t> new_store_image();
// Lets the image's pages go from the program's memory once a store is open:
// they are read-only pages of the program's file, read from it again if
// they are needed again.
void release_new_store_image();

}  // namespace qiv::store
