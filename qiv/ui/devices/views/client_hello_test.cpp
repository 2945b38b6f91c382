/*
 * Compares the serialized hello with its exact text, so a changed default, a renamed member or a
 * different order fails here. One test gives no facts and one gives them all; the last mixes them
 * and looks at the end of the list and at the missing route id.
 */
#include "qiv/ui/devices/views/client_hello.hpp"

#include <gtest/gtest.h>

namespace qiv::ui {
namespace {

// The expected text with every fact off: ten capabilities and no routeId. The counter is the
// largest 64-bit value, in quotes, so it must come through as text.
constexpr std::string_view kFixed =
    R"({"protocolMajor":1,"protocolMinor":11,"minimumClientMinor":0,"capabilities":["home","chats","approvals",)"
    R"("results","results.download","chat.send","chat.create","chat.create.idempotent","project.terminal",)"
    R"("project.create"],"limits":{"pageSize":50,"eventBytes":65536,"uploadPartBytes":5242880,)"
    R"("uploadBytes":52428800,"terminalWriteBytes":16384,"terminalReplayBytes":262144},)"
    R"("mutationEpoch":"e","nextMutationCounter":"18446744073709551615"})";

TEST(ClientHello, TheTenFixedNamesWithoutARouteId) {
  // Empty braces give the facts their defaults: no route id and every flag false.
  EXPECT_EQ(client_hello({}, "e", "18446744073709551615").serialize(), kFixed);
}

TEST(ClientHello, AllEighteenInTheirOrderWithTheRouteIdLast) {
  const ClientHelloFacts all{.route_id = "route-7",
                             .account_pairing = true,
                             .agent_services = true,
                             .native_relay_in_force = true,
                             .account_connections = true};
  const ClientHello hello = client_hello(all, "e", "42");
  // Ten fixed names, one for the route id, one for pairing, four for the agent services, one for
  // the relay and one for connections make 18.
  ASSERT_EQ(hello.capabilities.size(), 18U);
  EXPECT_EQ(hello.capabilities.back(), "connections.authorize");
  EXPECT_EQ(hello.serialize(),
            R"({"protocolMajor":1,"protocolMinor":11,"minimumClientMinor":0,"capabilities":["home","chats",)"
            R"("approvals","results","results.download","chat.send","chat.create","chat.create.idempotent",)"
            R"("project.terminal","project.create","models.select","account.pair","agents.conversations",)"
            R"("agents.threads","agents.create","agents.profile","push.native","connections.authorize"],)"
            R"("limits":{"pageSize":50,"eventBytes":65536,"uploadPartBytes":5242880,"uploadBytes":52428800,)"
            R"("terminalWriteBytes":16384,"terminalReplayBytes":262144},"mutationEpoch":"e",)"
            R"("nextMutationCounter":"42","routeId":"route-7"})");
}

TEST(ClientHello, APresentCapabilityKeepsItsPlace) {
  const ClientHello hello = client_hello({.route_id = std::nullopt,
                                          .account_pairing = false,
                                          .agent_services = false,
                                          .native_relay_in_force = true,
                                          .account_connections = true},
                                         "e", "1");
  // With the facts before them off, the two that hold follow the fixed names directly, still with
  // push.native first.
  EXPECT_EQ(std::vector<std::string>(hello.capabilities.end() - 2, hello.capabilities.end()),
            (std::vector<std::string>{"push.native", "connections.authorize"}));
  EXPECT_EQ(hello.serialize().find("routeId"), std::string::npos);
}

}  // namespace
}  // namespace qiv::ui
