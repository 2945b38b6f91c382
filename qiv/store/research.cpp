#include "qiv/store/research.hpp"

#include <memory>
#include <utility>

#include "qiv/core/canonical_json.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/store/data_version.hpp"
#include "qiv/store/decoded_rows.hpp"
#include "qiv/store/json_text.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/outside_strings.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/core/scrub.hpp"

namespace qiv::store {
namespace {

// A card's call digest holds its call's whole input. Past kCardDigestInRow
// bytes the row keeps it as a reference to the call, whose own row keeps the
// input: the card's text has an empty `call_digest` and ends with the key
// kDigestRefKey naming the BLAKE3 digest of the digest text, and the row's
// `call_digest` column (and so its index) holds kDigestRefMark and that hex.
// A real digest always holds the "|" after the action's name, and a card's
// own keys never include kDigestRefKey, so neither form is taken for the
// other; rows written whole, before or below the bound, read as they are.
constexpr std::string_view kDigestRefKey = "call_digest_blake3";
constexpr std::string_view kDigestRefMark = "#blake3:";

std::string digest_ref_column(std::string_view hex) { return std::string(kDigestRefMark) + std::string(hex); }

// The hex a row's text names as its card's digest, or none for a row that
// keeps the digest itself: the text ends with ,"<kDigestRefKey>":"<hex>"}.
std::optional<std::string_view> digest_ref_of(std::string_view text) {
  constexpr std::size_t kHex = 64;
  const std::size_t tail = kDigestRefKey.size() + kHex + 7;
  if (text.size() < tail || !text.ends_with("\"}")) return std::nullopt;
  const std::string_view end = text.substr(text.size() - tail);
  if (!end.starts_with(",\"") || end.substr(2, kDigestRefKey.size()) != kDigestRefKey ||
      end.substr(2 + kDigestRefKey.size(), 3) != "\":\"")
    return std::nullopt;
  return end.substr(kDigestRefKey.size() + 5, kHex);
}

// The call digest of the project's stored call `invocation`; none when the
// call is not stored or does not read.
std::expected<std::optional<std::string>, StoreError> stored_call_digest(Connection& conn, std::string_view project_id,
                                                                         std::string_view invocation) {
  auto st = QIV_TRY(conn.prepare("SELECT json FROM invocations WHERE project_id=?1 AND id=?2"));
  st.bind(1, project_id).bind(2, invocation);
  if (!QIV_TRY(st.step())) return std::nullopt;
  std::string text(st.text(0));
  st.reset();
  if (auto whole = QIV_TRY(outside_strings_read_text(blob_folder(conn), text))) text = std::move(*whole);
  auto call = Invocation::read_json(text);
  if (!call) return std::nullopt;
  return std::optional<std::string>(call_digest(call->action, call->input));
}

// The card a row's text holds, a digest kept as a reference given back from
// `known` (the digest the row was found by) or else from the call.
std::expected<EvidenceCard, StoreError> read_card(Connection& conn, std::string_view project_id,
                                                  std::string_view text,
                                                  std::optional<std::string_view> known = std::nullopt) {
  auto card = EvidenceCard::read_json(text);
  if (!card) return std::unexpected(json_error(card.error().message));
  const auto ref = digest_ref_of(text);
  if (!ref) return std::move(*card);
  if (known && blake3_hex(*known) == *ref) {
    card->call_digest = std::string(*known);
    return std::move(*card);
  }
  const std::string hex(*ref);
  auto digest = QIV_TRY(stored_call_digest(conn, project_id, card->invocation));
  if (!digest || blake3_hex(*digest) != hex)
    return std::unexpected(json_error("the evidence card's call " + card->invocation + " no longer holds its input"));
  card->call_digest = std::move(*digest);
  return std::move(*card);
}

std::expected<std::optional<EvidenceCard>, StoreError> one_card(Connection& conn, std::string_view project_id,
                                                                Statement& st,
                                                                std::optional<std::string_view> known = std::nullopt) {
  if (!QIV_TRY(st.step())) return std::nullopt;
  const std::string text(st.text(0));
  st.reset();
  auto card = read_card(conn, project_id, text, known);
  if (!card) return std::unexpected(std::move(card).error());
  return std::optional<EvidenceCard>(std::move(*card));
}

// The record as JSON with every string scrubbed.
template <typename T>
std::expected<std::string, StoreError> scrubbed_text(const T& record) {
  auto value = rec::try_write_value(record);
  if (!value) return std::unexpected(json_error(value.error().message));
  scrub_json_strings(*value);
  return encode_json_text(*value);
}

std::uint64_t card_text_len(const EvidenceCard& card) {
  std::uint64_t n = card.summary.size();
  for (const auto& id : card.identifiers) n += id.size();
  return n;
}

// A conversation's research state as its row's text decodes.
struct DecodedResearchState {
  std::string text;
  std::expected<ResearchState, StoreError> state;
};

DecodedRows<DecodedResearchState>& decoded_research_states() {
  static DecodedRows<DecodedResearchState>& rows = DecodedRows<DecodedResearchState>::lasting();
  return rows;
}

}  // namespace

std::expected<std::optional<EvidenceCard>, StoreError> store_evidence_card_get(Store& store,
                                                                               std::string_view project_id,
                                                                               std::string_view invocation_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<EvidenceCard>, StoreError> {
    auto st = QIV_TRY(conn.prepare("SELECT json FROM evidence_cards WHERE project_id=?1 AND invocation_id=?2"));
    st.bind(1, project_id).bind(2, invocation_id);
    return one_card(conn, project_id, st);
  });
}

std::expected<void, StoreError> store_put_evidence_card(Store& store, std::string_view project_id,
                                                        const EvidenceCard& card) {
  std::string json;
  if (auto written = card.write_json(json); !written) return std::unexpected(json_error(written.error().message));
  const std::string created_at = detail::record_time_text(card.created_at);
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    std::string digest_column = card.call_digest;
    // Kept as a reference only when the stored call gives the same digest
    // back, so that every read can.
    if (card.call_digest.size() > kCardDigestInRow &&
        QIV_TRY(stored_call_digest(conn, project_id, card.invocation)) == card.call_digest) {
      EvidenceCard by_ref = card;
      by_ref.call_digest.clear();
      json.clear();
      if (auto written = by_ref.write_json(json); !written)
        return std::unexpected(json_error(written.error().message));
      const std::string hex = blake3_hex(card.call_digest);
      json.pop_back();  // the closing brace
      json += ",\"" + std::string(kDigestRefKey) + "\":\"" + hex + "\"}";
      digest_column = digest_ref_column(hex);
    }
    auto st = QIV_TRY(conn.prepare(
        "INSERT OR REPLACE INTO evidence_cards(project_id, invocation_id, action, call_digest, created_at, json, "
        "text_len) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    st.bind(1, project_id)
        .bind(2, card.invocation)
        .bind(3, card.action)
        .bind(4, digest_column)
        .bind(5, created_at)
        .bind(6, json)
        .bind_unsigned(7, card_text_len(card));
    return st.run();
  });
}

std::expected<std::optional<EvidenceCard>, StoreError> store_evidence_card_by_digest(Store& store,
                                                                                     std::string_view project_id,
                                                                                     std::string_view call_digest) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::optional<EvidenceCard>, StoreError> {
    static const std::string sql = "SELECT json FROM evidence_cards WHERE project_id=?1 AND call_digest=?2 ORDER BY " +
                                   time_order_sql("created_at") + " DESC LIMIT 1";
    // A long digest is found under its reference, or whole in a row
    // written before references were kept.
    static const std::string long_sql =
        "SELECT json FROM evidence_cards WHERE project_id=?1 AND call_digest IN (?2, ?3) ORDER BY " +
        time_order_sql("created_at") + " DESC LIMIT 1";
    const bool long_digest = call_digest.size() > kCardDigestInRow;
    auto st = QIV_TRY(conn.prepare(long_digest ? long_sql : sql));
    st.bind(1, project_id).bind(2, call_digest);
    if (long_digest) st.bind(3, digest_ref_column(blake3_hex(call_digest)));
    return one_card(conn, project_id, st, call_digest);
  });
}

std::expected<std::vector<EvidenceCard>, StoreError> store_evidence_cards_list(Store& store,
                                                                               std::string_view project_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<std::vector<EvidenceCard>, StoreError> {
    static const std::string sql =
        "SELECT json FROM evidence_cards WHERE project_id=?1 ORDER BY " + time_order_sql("created_at") + " ASC";
    auto st = QIV_TRY(conn.prepare(sql));
    st.bind(1, project_id);
    std::vector<EvidenceCard> cards;
    while (QIV_TRY(st.step())) {
      auto card = read_card(conn, project_id, st.text(0));
      if (!card) {
        st.reset();
        return std::unexpected(std::move(card).error());
      }
      cards.push_back(std::move(*card));
    }
    return cards;
  });
}

std::expected<std::optional<ResearchState>, StoreError> store_research_state_get(Store& store,
                                                                                 std::string_view project_id,
                                                                                 std::string_view session_id) {
  // Inside a transaction, where the data version is unknown, or after a
  // write the read already decoded (the turn's start writes the state the
  // reads after it find), the row's text still finds its decoding.
  auto load = [&]() -> std::expected<std::optional<ResearchState>, StoreError> {
    auto row = QIV_TRY(store.with_connection(
        [&](Connection& conn) -> std::expected<std::shared_ptr<const DecodedResearchState>, StoreError> {
          auto st = QIV_TRY(conn.prepare("SELECT json FROM research_state WHERE project_id=?1 AND session_id=?2"));
          st.bind(1, project_id).bind(2, session_id);
          if (!QIV_TRY(st.step())) return nullptr;
          auto found = decoded_research_states().of(st.text(0), [](std::string_view text) {
            auto state = ResearchState::read_json(text);
            return DecodedResearchState{.text = std::string(text),
                                        .state = state ? std::expected<ResearchState, StoreError>(std::move(*state))
                                                       : std::unexpected(json_error(state.error().message))};
          });
          st.reset();
          return found;
        }));
    if (!row) return std::nullopt;
    if (!row->state) return std::unexpected(row->state.error());
    return std::optional<ResearchState>(*row->state);
  };
  // A turn's start and the view after it read the same conversation's state
  // several times with no write between.
  static auto& kept = *new KeptAtVersion<std::pair<std::string, std::string>, std::optional<ResearchState>>;
  return kept.read(store, {std::string(project_id), std::string(session_id)}, load);
}

std::expected<void, StoreError> store_research_state_put(Store& store, std::string_view project_id,
                                                         std::string_view session_id, const ResearchState& state) {
  const std::string json = QIV_TRY(scrubbed_text(state));
  const std::string updated_at = store_time_text();
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    auto st = QIV_TRY(conn.prepare(
        "INSERT INTO research_state(project_id, session_id, updated_at, json) VALUES(?1, ?2, ?3, ?4)\n"
        "             ON CONFLICT(project_id, session_id) DO UPDATE SET updated_at=excluded.updated_at,json=excluded.json"));
    st.bind(1, project_id).bind(2, session_id).bind(3, updated_at).bind(4, json);
    return st.run();
  });
}

std::expected<void, StoreError> store_note_put(Store& store, std::string_view project_id, const Note& note) {
  const std::string json = QIV_TRY(scrubbed_text(note));
  const std::string created_at = detail::record_time_text(note.created_at);
  return store.with_connection([&](Connection& conn) -> std::expected<void, StoreError> {
    auto st = QIV_TRY(conn.prepare(
        "INSERT OR REPLACE INTO notes(project_id, id, kind, created_at, json) VALUES(?1, ?2, ?3, ?4, ?5)"));
    st.bind(1, project_id).bind(2, note.id).bind(3, note_kind_name(note.kind)).bind(4, created_at).bind(5, json);
    return st.run();
  });
}

std::expected<ProjectStats, StoreError> store_project_stats(Store& store, std::string_view project_id) {
  return store.with_connection([&](Connection& conn) -> std::expected<ProjectStats, StoreError> {
    ProjectStats stats;
    auto count_and_sum = [&](const char* sql, std::uint64_t& count,
                             std::uint64_t* sum) -> std::expected<void, StoreError> {
      auto st = QIV_TRY(conn.prepare(sql));
      st.bind(1, project_id);
      if (QIV_TRY(st.step())) {
        count = static_cast<std::uint64_t>(st.int64(0));
        if (sum) *sum = static_cast<std::uint64_t>(st.int64(1));
        st.reset();
      }
      return {};
    };
    QIV_TRY(count_and_sum("SELECT COUNT(*), COALESCE(SUM(output_len), 0) FROM invocations WHERE project_id=?1",
                          stats.invocation_count, &stats.output_len_sum));
    QIV_TRY(count_and_sum("SELECT COUNT(*), COALESCE(SUM(text_len), 0) FROM evidence_cards WHERE project_id=?1",
                          stats.card_count, &stats.card_text_len_sum));
    QIV_TRY(count_and_sum("SELECT COUNT(*) FROM artifacts WHERE project_id=?1", stats.artifact_count, nullptr));
    return stats;
  });
}

}  // namespace qiv::store
