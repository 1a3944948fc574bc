/*
 * Checks the pure steps of discovery on literal values, with no registry or network. Registry text
 * is decoded into instances, instances are reduced to nodes for one scheme, and a filter chosen
 * from the settings decides which nodes a call may use. Each test covers one of these steps on its
 * own, and the expected address lists also fix the order of the results.
 */
#include "api/discovery.h"
#include "api/settings.h"

#include <gtest/gtest.h>

namespace kelvra::api {
namespace {

using Meta = std::map<std::string, std::string>;

std::vector<std::string> addresses(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.Address);
  return out;
}

std::vector<std::string> addresses(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(n->Address);
  return out;
}

// With the filter {zone=a}, "extra:1" drops out because its rack entry is not in the filter.
// Adding rack=1 admits it, and also "subset:1", which has no zone at all. "bare:1" passes only the
// empty filter.
TEST(FilterNodes, AdmitsInstancesWhoseEveryEntryIsInTheFilter) {
  std::vector<Node> nodes = {
      {"grpc", "same:1", {{"zone", "a"}}},
      {"grpc", "extra:1", {{"zone", "a"}, {"rack", "1"}}},
      {"grpc", "bare:1", {}},
      {"grpc", "other:1", {{"zone", "b"}}},
      {"grpc", "subset:1", {{"rack", "1"}}},
  };
  struct Case {
    Meta filter;
    std::vector<std::string> kept;
  } cases[] = {
      {{}, {"same:1", "extra:1", "bare:1", "other:1", "subset:1"}},
      {{{"zone", "a"}}, {"same:1"}},
      {{{"zone", "a"}, {"rack", "1"}}, {"same:1", "extra:1", "subset:1"}},
      {{{"zone", "c"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addresses(FilterNodes(base::Context::Background(), c.filter, nodes)), c.kept);
  }
}

TEST(ChooseFilter, ServiceEntryReplacesTheGlobalMapOnlyWhenItHasEntries) {
  Config cfg;
  cfg.Metadata = {{"zone", "a"}};
  // An entry without metadata must behave like a missing one, so the global map still applies.
  cfg.Services["spm"] = Service{};
  EXPECT_EQ(ChooseFilter(cfg, "spm"), (Meta{{"zone", "a"}}));
  cfg.Services["spm"].Metadata = {{"zone", "b"}};
  EXPECT_EQ(ChooseFilter(cfg, "spm"), (Meta{{"zone", "b"}}));
  EXPECT_EQ(ChooseFilter(cfg, "core"), (Meta{{"zone", "a"}}));
}

TEST(NodesOf, TakesTheFirstEndpointOfTheSchemeOncePerAddress) {
  std::vector<ServiceInstance> instances = {
      {"1", "spm", "v1", {{"k", "v"}}, {"http://h:80", "grpc://g:1", "grpc://g:2"}},
      {"2", "spm", "v1", {}, {"http://only:80/"}},
      {"3", "spm", "v1", {}, {"grpc://g:1?isSecure=false"}},
      {"4", "spm", "v1", {}, {}},
  };
  // Instance 1 gives g:1 and its second grpc endpoint is ignored. Instance 3 also comes down to
  // g:1 once its query is cut off, so the node of instance 1, with its metadata, is the one kept.
  auto grpc = NodesOf(instances, "grpc");
  EXPECT_EQ(addresses(grpc), (std::vector<std::string>{"g:1"}));
  EXPECT_EQ(grpc[0].Metadata, (Meta{{"k", "v"}}));
  EXPECT_EQ(addresses(NodesOf(instances, "http")), (std::vector<std::string>{"h:80", "only:80"}));
}

TEST(DecodeInstance, ReadsTheEntryAndTellsInvalidJsonFromJsonThatIsNoEntry) {
  auto in = DecodeInstance(
      R"({"id":"i1","name":"spm","version":"v2","metadata":{"zone":"a"},"endpoints":["grpc://1.2.3.4:5"]})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->ID, "i1");
  EXPECT_EQ(in->Name, "spm");
  EXPECT_EQ(in->Metadata, (Meta{{"zone", "a"}}));
  EXPECT_EQ(in->Endpoints, (std::vector<std::string>{"grpc://1.2.3.4:5"}));
  const struct {
    const char* raw;
    bool isJson;  // valid JSON that is no entry, rather than text that is not JSON
  } bad[] = {
      {"", false},   {"{", false},         {"nul", false},          {"null", true},
      {"[1]", true}, {R"("spm")", true},   {R"({"name":3})", true}, {R"({"metadata":{"w":1}})", true},
  };
  for (const auto& c : bad) {
    auto decoded = DecodeInstance(c.raw);
    ASSERT_FALSE(decoded) << c.raw;
    // The payload alone separates the two failures.
    EXPECT_EQ(decoded.error().payload<NotAnInstance>() != nullptr, c.isJson) << c.raw << ": " << decoded.error().text();
  }
}

}  // namespace
}  // namespace kelvra::api
