/*
 * Computes the ids and digests that push records are stored under, reads stored or received JSON
 * back into records, and keeps send capabilities in the credential store. The functions hold no
 * state of their own. Device ids and capability item names are derived anew on each call from an
 * endpoint or registration id, so a changed derivation would no longer find what is already
 * stored.
 */
#include "qiv/ui/notify/push_records.hpp"

#include <algorithm>
#include <array>

#include "qiv/core/digest.hpp"

namespace qiv::ui {

void hex_push_bytes(std::span<const std::uint8_t> bytes, std::size_t limit, std::string& out) {
  static constexpr std::string_view digits = "0123456789abcdef";
  const std::size_t n = std::min(limit, bytes.size());
  // Counts what `out` already holds, since the digits are appended to it.
  out.reserve(out.size() + 2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first: 0xAB gives 'a', then 'b'.
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
}

std::string push_digest(std::initializer_list<std::string_view> parts) {
  Sha256 hash;
  for (const std::string_view part : parts) {
    std::array<char, 8> length{};
    std::uint64_t n = part.size();
    // Fills from the last byte back, low bits first. A part of 300 bytes (0x012C) gets six zero
    // bytes, then 01 and 2C.
    for (int i = 7; i >= 0; --i, n >>= 8) length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
    hash.update(std::string_view(length.data(), length.size()));
    hash.update(part);
  }
  return hash.finish_hex();
}

std::string push_device_id(std::string_view endpoint) {
  // Hashes the bare endpoint without the length prefix push_digest uses, so the two give different
  // digests for the same text.
  const Digest32 digest = sha256_bytes(endpoint);
  std::string out;
  hex_push_bytes(digest, 16, out);
  return out;
}

std::expected<Receipt, std::string> receipt_from_slice(std::string_view bytes) {
  auto receipt = rec::read_text<Receipt>(bytes);
  if (!receipt) return std::unexpected(std::move(receipt).error().message);
  return std::move(*receipt);
}

std::vector<Device> devices_from_values(const std::vector<Json>& values) {
  std::vector<Device> devices;
  for (const Json& value : values) {
    if (auto device = rec::read<Device>(value)) devices.push_back(std::move(*device));
  }
  return devices;
}

Json device_views(const std::vector<Device>& devices) {
  Json views = Json::array();
  for (const Device& device : devices) {
    // The id is worked out from the endpoint because a Device does not carry one.
    views.push_back(Json{{"name", device.name}, {"added_ms", device.added_ms}, {"id", push_device_id(device.endpoint)}});
  }
  return views;
}

// Save, remove and read all take the item's name from here, which keeps them on the same item.
std::string capability_item(std::string_view registration_id) {
  return "native-push/" + std::string(registration_id) + "/send";
}

namespace {
constexpr std::string_view kNoSecretStorage = "notification secret storage unavailable";
}  // namespace

std::expected<void, std::string> capability_save(connect::SecretBackend* secrets, std::string_view registration_id,
                                                 std::string_view capability) {
  if (secrets == nullptr) return std::unexpected(std::string(kNoSecretStorage));
  if (!secrets->put(capability_item(registration_id), capability)) {
    return std::unexpected("could not save notification capability");
  }
  return {};
}

std::expected<void, std::string> capability_remove(connect::SecretBackend* secrets,
                                                   std::string_view registration_id) {
  if (secrets == nullptr) return std::unexpected(std::string(kNoSecretStorage));
  if (!secrets->remove(capability_item(registration_id))) {
    return std::unexpected("could not remove notification capability");
  }
  return {};
}

std::expected<std::optional<std::string>, std::string> capability_read(connect::SecretBackend* secrets,
                                                                       std::string_view registration_id) {
  if (secrets == nullptr) return std::unexpected(std::string(kNoSecretStorage));
  // Two layers: the outer one fails when the store could not be read, the inner one is empty when
  // the store answered but has no such item.
  auto value = secrets->get(capability_item(registration_id));
  if (!value) return std::unexpected("could not read notification capability");
  return std::move(*value);
}

}  // namespace qiv::ui
