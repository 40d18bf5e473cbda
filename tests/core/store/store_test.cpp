/*
 * Checks the store base through a small sample store: which fields a snapshot holds, which changes
 * are announced, how action arguments are checked and what an action gives back. The sample store
 * registers its fields and actions in its constructor. The fixture hooks onChange to record the
 * announced names and runs actions by name on its own event loop. Several actions leave a trace in
 * one shared number, by which the argument test tells a refused call from one that ran.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>

#include "tests/core/support.h"

namespace tarnel {
namespace {

struct SampleState {
  Json people = Json::array();
  std::string note;
  std::optional<std::string> error;
  int unlisted = 0;  // no field
};

// A store with one field of each shape and an action for each parameter kind.
class SampleStore final : public StoreOf<SampleState> {
 public:
  using StoreOf::state_;

  SampleStore() : StoreOf("SampleStore") {
    field("people", &State::people);
    // The list names the source fields: a change of people also announces peopleCount, right after
    // it. The lambda works the count out from state_, so there is no second copy to keep in step.
    derived("peopleCount", {"people"}, [this] { return state_.people.size(); });
    editableField("note", &State::note);
    field("error", &State::error);
    action("take", &SampleStore::take);
    action("ratio", [this](double x) { last = x; });
    action("port", [this](std::uint16_t p) { last = p; });
    action("big", [this](std::int64_t n) { last = double(n); });
    // An optional parameter may be left out or given as null, but a value of another kind is still
    // refused: [true, 3] fails on argument 2.
    action("flag", [this](bool b, std::optional<std::string> why) {
      last = b;
      return why;
    });
    action("names", [this](std::vector<std::string> names) { last = double(names.size()); });
    action("later", &SampleStore::later);
  }
  int take(int n) {
    last = n;
    return n * 2;
  }
  Task<std::string> later(std::string text) { co_return text + "!"; }

  // A sentinel that no test passes in: if it is still there after a refused call, the action body
  // did not run.
  double last = -12345;
};

struct StoreTest : ::testing::Test {
  asio::io_context loop;
  SampleStore store;
  std::vector<std::string> announced;  // field names, "*" for the whole state

  StoreTest() {
    // A null name means the whole state changed, which is what changed() without arguments
    // reports.
    store.onChange = [this](Store&, const std::string* name) {
      announced.push_back(name ? *name : "*");
    };
  }
  // Works for registered names only, as the lookup result is used directly. A refusal or a failure
  // inside the action leaves here as an exception.
  Json call(const std::string& action, Json args) {
    return testing::run(loop, store.findAction(action)->run(args));
  }
};

TEST_F(StoreTest, StateAndSingleFieldsComeFromTheDeclaredFields) {
  // Written straight into the state with no changed() call: the snapshot reads current values, so
  // the count is already 2.
  store.state_.people = {"a", "b"};
  EXPECT_EQ(store.snapshot(),
            Json::parse(R"({"people":["a","b"],"peopleCount":2,"note":"","error":null})"));
  EXPECT_EQ(store.fieldValue("peopleCount"), 2);
  EXPECT_EQ(store.fieldNames(),
            (std::vector<std::string>{"people", "peopleCount", "note", "error"}));
  EXPECT_THROW(store.fieldValue("nope"), std::logic_error);
}

TEST_F(StoreTest, ADerivedFieldIsResentWithItsSourceAndUnknownFieldsAreRefused) {
  store.changed(&SampleState::people);
  EXPECT_EQ(announced, (std::vector<std::string>{"people", "peopleCount"}));
  announced.clear();
  store.changed("people");
  store.changed(&SampleState::note);
  store.changed();
  EXPECT_EQ(announced, (std::vector<std::string>{"people", "peopleCount", "note", "*"}));

  EXPECT_THROW(store.changed("peopleCont"), std::logic_error);
  EXPECT_THROW(store.changed(&SampleState::unlisted), std::logic_error);
}

TEST_F(StoreTest, ArgumentsAreCheckedForKindAndRangeBeforeAnythingRuns) {
  // The allowed range follows from the C++ parameter type, and the cases sit on both sides of the
  // limits: 65535 fits the uint16_t of port, 65536 does not. A floating value passes if it is
  // whole and in range, so 41.0 is taken and 2.5 is not.
  struct Case {
    std::string action;
    // Braces build the argument array, {41} giving [41]. The names cases spell out Json::array
    // because {{"a", "b"}} would become the object {"a": "b"}.
    Json args;
    std::string error;  // empty: accepted
  } cases[] = {
      {"take", {41}, ""},
      {"take", {41.0}, ""},
      {"take", {2.5}, "argument 1 must be an integer from -2147483648 to 2147483647"},
      {"take", {1e300}, "argument 1 must be an integer from -2147483648 to 2147483647"},
      {"take", {-1e300}, "argument 1 must be an integer from -2147483648 to 2147483647"},
      {"take", {2147483648LL}, "argument 1 must be an integer from -2147483648 to 2147483647"},
      {"take", {"1"}, "argument 1 must be an integer from -2147483648 to 2147483647"},
      {"take", {true}, "argument 1 must be an integer from -2147483648 to 2147483647"},
      {"take", Json::array(), "argument 1 is missing"},
      {"take", {1, 2}, "expected at most 1 arguments, got 2"},
      {"take", Json::object(), "arguments must be an array"},
      {"port", {65535}, ""},
      {"port", {-1}, "argument 1 must be an integer from 0 to 65535"},
      {"port", {65536}, "argument 1 must be an integer from 0 to 65535"},
      {"big", {9223372036854775807LL}, ""},
      {"big",
       {18446744073709551615ULL},
       "argument 1 must be an integer from -9223372036854775808 to 9223372036854775807"},
      {"big",
       {9.3e18},
       "argument 1 must be an integer from -9223372036854775808 to 9223372036854775807"},
      {"ratio", {1e300}, ""},
      {"ratio", {"0.5"}, "argument 1 must be a number"},
      {"flag", {true}, ""},
      {"flag", {false, nullptr}, ""},
      {"flag", {1}, "argument 1 must be a boolean"},
      {"flag", {true, 3}, "argument 2 must be text"},
      {"names", Json::array({Json::array({"a", "b"})}), ""},
      {"names", Json::array({Json::array({"a", 2})}), "argument 1 must be an array of texts"},
      {"names", {"a"}, "argument 1 must be an array of texts"},
  };
  for (const auto& c : cases) {
    store.last = -12345;
    std::string error;
    // Only Error counts as a refusal; an exception of an unrelated type escapes the loop and fails
    // the test.
    try {
      call(c.action, c.args);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.action << " " << c.args.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(store.last, -12345) << "ran anyway: " << c.args.dump();
    }
  }
  // The page's bridge check gives the same verdict as the action's own.
  EXPECT_EQ(checkArguments(store.findAction("take")->params, Json::array({1e300})),
            "argument 1 must be an integer from -2147483648 to 2147483647");
}

TEST_F(StoreTest, ActionsReturnTheirResultsSyncOrAwaited) {
  EXPECT_EQ(call("take", {21}), 42);
  EXPECT_EQ(call("later", {"done"}), "done!");
  EXPECT_EQ(call("flag", {true, "why"}), "why");
  EXPECT_EQ(call("flag", {true}), nullptr);
  EXPECT_EQ(call("ratio", {0.25}), nullptr);
  EXPECT_EQ(store.last, 0.25);
}

TEST_F(StoreTest, SetWritesOnlyFieldsThatOptInAndAnnouncesThem) {
  // The sample store does not register set itself; the action comes with the base class.
  call("set", {"note", "hello"});
  EXPECT_EQ(store.state().note, "hello");
  EXPECT_EQ(announced, (std::vector<std::string>{"note"}));

  struct Case {
    Json args;
    std::string error;
  } refused[] = {
      {{"note", 5}, "note must be text"},
      {{"people", Json::array()}, "Unknown setting \"people\""},
      {{"nope", "x"}, "Unknown setting \"nope\""},
      {{"note"}, "argument 2 is missing"},
  };
  for (const auto& c : refused) {
    announced.clear();
    try {
      call("set", c.args);
      ADD_FAILURE() << "accepted " << c.args.dump();
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_EQ(store.state().note, "hello");
    EXPECT_TRUE(announced.empty());
  }
}

TEST_F(StoreTest, TheRegistryNamesEachKindAsThePageContractDoes) {
  auto kinds = [&](const std::string& action) {
    std::vector<std::string> out;
    for (const auto& p : store.findAction(action)->params) out.push_back(contractKind(p));
    return out;
  };
  EXPECT_EQ(kinds("take"), (std::vector<std::string>{"integer"}));
  EXPECT_EQ(kinds("flag"), (std::vector<std::string>{"boolean", "string?"}));
  EXPECT_EQ(kinds("names"), (std::vector<std::string>{"array"}));
  // The second parameter of set is "any" because the kind it needs depends on the field named in
  // the first: for note, 5 is refused as not being text.
  EXPECT_EQ(kinds("set"), (std::vector<std::string>{"string", "any"}));
  EXPECT_EQ(kinds("ratio"), (std::vector<std::string>{"number"}));
}

}  // namespace
}  // namespace tarnel
