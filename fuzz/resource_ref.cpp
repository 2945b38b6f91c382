// The resource call's reading of its params, as the page or another runtime
// sends them: `ref` (object and array forms) and `operation`. A reference
// that reads writes back to text that reads to the same reference, and the
// names and fit of what was read are defined.
#include <string>

#include "fuzz/driver.hpp"
#include "qiv/core/json.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/resource_ref.hpp"

std::vector<std::string_view> qiv::fuzz::tokens() {
  auto out = json_tokens();
  for (std::string_view t :
       {"\"ref\":", "\"operation\":", "\"location\":", "\"kind\":", "\"id\":", "\"authority\":", "\"scope\":",
        "\"chat\"", "\"project\"", "\"route\":", "\"runtime\":", "\"project\":", "\"session\":", "\"terminal\"",
        "\"file\"", "\"browser\"", "\"input\":", "\"file_read\"", "\"browser_close\"", "{\"terminal\":null}"}) {
    out.push_back(t);
  }
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto params = qiv::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!params) return 0;
  const qiv::ui::Params p(*params);
  auto ref = p.typed<qiv::ui::ResourceRef>("ref");
  if (!ref) {
    QIV_FUZZ_CHECK(!ref.error().message.empty(), "a refusal without a message");
    return 0;
  }
  qiv::fuzz::accepted();
  const std::string written = qiv::rec::write_text(*ref);
  auto again = qiv::rec::read_text<qiv::ui::ResourceRef>(written);
  QIV_FUZZ_CHECK(again.has_value(), "a written reference does not read back: " + written);
  QIV_FUZZ_CHECK(*again == *ref, "a written reference reads back as another: " + written);
  QIV_FUZZ_CHECK(qiv::rec::write_text(*again) == written, "a reference read back writes other bytes: " + written);
  QIV_FUZZ_CHECK(!qiv::ui::kind_display_name(ref->kind).empty(), "a kind without a name");

  auto operation = p.typed<qiv::ui::ResourceOperation>("operation");
  if (!operation) return 0;
  QIV_FUZZ_CHECK(!qiv::ui::operation_name(operation->kind).empty(), "an operation without a name");
  (void)qiv::ui::operation_display_name(operation->kind);
  (void)qiv::ui::operation_fits(operation->kind, ref->kind);
  const std::string op_text = qiv::rec::write_text(*operation);
  auto op_again = qiv::rec::read_text<qiv::ui::ResourceOperation>(op_text);
  QIV_FUZZ_CHECK(op_again && qiv::json_equal(op_again->input, operation->input) && op_again->kind == operation->kind,
                 "a written operation does not read back: " + op_text);
  return 0;
}
