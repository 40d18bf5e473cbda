/*
 * Drives a Bridge as a page would, feeding it JSON messages and checking what it sends back: a
 * snapshot after hello, patches for store changes, results for calls and asks for questions. The
 * fixture works on one thread: receive() hands a message in and pump() runs the loop until nothing
 * is ready, so the expectations read a settled `sent`. Time comes from a VirtualClock that the
 * tests advance by hand. CounterStore supplies ordinary and slow actions, while FragileStore fails
 * to build its state on demand.
 */
#include "core/app/bridge.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "core/runtime/clock.h"
#include "core/runtime/error.h"
#include "tests/core/support.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

struct CounterState {
  int count = 0;
  Json items = Json::array();
};

// A store with one list and a counter, and actions that exercise the bridge.
class CounterStore : public StoreOf<CounterState> {
 public:
  using StoreOf::state_;

  CounterStore(VirtualClock& clock, Bridge& bridge)
      : StoreOf("CounterStore"), clock_(clock), bridge_(bridge) {
    field("count", &State::count);
    field("items", &State::items);
    action("add", &CounterStore::add);
    // The text of the thrown Error comes back to the page as the "error" of the call's result.
    action("fail", [] { throw Error("Counting failed: nothing to count"); });
    action("slow", &CounterStore::slow);
    // Passes on what confirm() returns, so the call stays open until the page answers the
    // question.
    action("ask", [this](std::string text) { return bridge_.confirm(std::move(text)); });
    // The std::optional parameter is what lets a call leave out its second argument or send null
    // for it.
    action("echo", [](std::string text, std::optional<JsonObject> extra) {
      Json args = {text};
      if (extra) args.push_back(extra->value);
      return args;
    });
  }
  // Writing to state_ announces nothing by itself; changed() is what leads to a patch. The
  // returned count becomes the "value" of the result.
  int add(int n) {
    state_.count += n;
    changed();
    return state_.count;
  }
  // Suspends on the virtual clock, which keeps the call open over several loop turns: count
  // becomes 100, and the result follows, only once a test has advanced the time by 1000 ms.
  Task<std::string> slow() {
    co_await clock_.sleep(1000ms);
    state_.count = 100;
    changed();
    co_return "slow done";
  }

 private:
  VirtualClock& clock_;
  Bridge& bridge_;
};

// The order of the members matters: clock and bridge are built on loop, and `sent` has to exist
// before the bridge's callback can append to it.
struct BridgeTest : ::testing::Test {
  asio::io_context loop;
  VirtualClock clock{loop};
  std::vector<Json> sent;
  Bridge bridge{loop.get_executor(),
                [this](const std::string& m) { sent.push_back(Json::parse(m)); }};
  std::shared_ptr<CounterStore> store;
  int hellos = 0;

  BridgeTest() {
    // Each hello builds a new store, as each page load gets its own state. The bridge receives the
    // plain pointers to serve and, beside them, the shared pointer that owns them.
    bridge.onHello = [this](const Json&) {
      ++hellos;
      store = std::make_shared<CounterStore>(clock, bridge);
      bridge.attach({store.get()}, store);
    };
  }
  void pump() {
    // A loop that runs out of work stops, and a stopped loop runs no handlers until it is
    // restarted; without this, later pumps would do nothing.
    if (loop.stopped()) loop.restart();
    loop.poll();
  }
  void receive(const Json& message) {
    bridge.receive(message.dump());
    pump();
  }
  void hello() { receive({{"type", "hello"}, {"fingerprint", Json::object()}, {"online", true}}); }
  void call(int id, const std::string& action, Json args = Json::array(),
            const std::string& storeName = "CounterStore") {
    receive(
        {{"type", "call"}, {"id", id}, {"store", storeName}, {"action", action}, {"args", args}});
  }
  // Returns copies in sending order, so a caller's list stays valid and unchanged while `sent`
  // grows.
  std::vector<Json> ofType(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& m : sent)
      if (m["type"] == type) out.push_back(m);
    return out;
  }
};

TEST_F(BridgeTest, HelloGetsTheSnapshotAndCallsGetResultsAfterTheirPatches) {
  hello();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "snapshot");
  EXPECT_EQ(sent[0]["stores"]["CounterStore"]["count"], 0);

  call(7, "add", {5});
  // The snapshot, the patch and the result. The patch has to come before the result, so that the
  // page already holds count 5 (0 + 5) when its call completes.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], Json::parse(R"({"type":"patch","store":"CounterStore",
      "ops":[{"op":"replace","path":"/count","value":5}]})"));
  EXPECT_EQ(sent[2], Json::parse(R"({"type":"result","id":7,"ok":true,"value":5})"));

  call(8, "fail");
  EXPECT_EQ(
      sent.back(),
      Json::parse(
          R"({"type":"result","id":8,"ok":false,"error":"Counting failed: nothing to count"})"));
}

TEST_F(BridgeTest, ChangesWithinOneLoopTurnBecomeOnePatch) {
  hello();
  sent.clear();
  // Posted as one handler so that both changes happen before the bridge gets a turn to send; run
  // from the test body, they would not be inside a loop turn.
  asio::post(loop, [&] {
    store->state_.count = 1;
    store->changed();
    store->state_.items.push_back("a");
    store->changed();
  });
  pump();
  ASSERT_EQ(sent.size(), 1u);
  // One operation for the count and one for the new item, though changed() was called twice.
  EXPECT_EQ(sent[0]["ops"].size(), 2u);
  // No change, no patch.
  asio::post(loop, [&] { store->changed(); });
  pump();
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(BridgeTest, AFieldLevelChangeComparesOnlyThatField) {
  hello();
  sent.clear();
  asio::post(loop, [&] {
    store->state_.count = 3;
    store->state_.items.push_back("unannounced");  // not announced: stays unsent for now
    store->changed("count");
  });
  pump();
  ASSERT_EQ(sent.size(), 1u);
  // The pushed item differs from what the page holds but is missing here, because only "count" was
  // named as changed.
  EXPECT_EQ(sent[0]["ops"], Json::parse(R"([{"op":"replace","path":"/count","value":3}])"));
  // A whole-state change in the same turn as a field change sends everything that differs.
  sent.clear();
  asio::post(loop, [&] {
    store->state_.count = 4;
    store->changed("count");
    store->changed();
  });
  pump();
  ASSERT_EQ(sent.size(), 1u);
  // Applies the operations to what the page held, count 3 and no items, and expects the store's
  // full state: count 4 and the item held back before. This checks the outcome without fixing how
  // the operations are written.
  EXPECT_EQ(Json::parse(R"({"count":3,"items":[]})").patch(sent[0]["ops"]), store->snapshot());
}

TEST_F(BridgeTest, MalformedMessagesGetAClearErrorAndChangeNothing) {
  hello();
  sent.clear();
  testing::ConsoleCapture console;
  // Messages without an id to answer: one console line each, nothing sent.
  const std::vector<std::string> dropped = {
      "not json",
      "[1,2]",
      "42",
      R"({"no":"type"})",
      R"({"type":"launch"})",
      R"({"type":"call","store":"CounterStore","action":"add","args":[1]})",
      R"({"type":"hello","fingerprint":"nope"})",
      std::string(Bridge::kMaxMessageBytes + 1, ' ')};
  // Exactly one more line is expected for each text, so neither a silent drop nor a double report
  // passes. The last text is one byte over the size limit, which is why the failure message shows
  // only the first 60 characters.
  for (const auto& text : dropped) {
    const auto before = console.lines().size();
    bridge.receive(text);
    pump();
    EXPECT_EQ(console.lines().size(), before + 1) << text.substr(0, 60);
  }
  EXPECT_TRUE(sent.empty());

  // Holds only the part of a call that varies; the loop below adds its type and id.
  struct Case {
    Json call;
    std::string error;
  } cases[] = {
      {{{"store", "Nope"}, {"action", "add"}, {"args", {1}}}, "Unknown store: Nope"},
      {{{"store", "CounterStore"}, {"action", "nope"}}, "Unknown action: CounterStore.nope"},
      {{{"store", "CounterStore"}, {"action", "add"}, {"args", {"1"}}},
       "Invalid arguments for CounterStore.add: argument 1 must be an integer from -2147483648 to "
       "2147483647"},
      {{{"store", "CounterStore"}, {"action", "add"}, {"args", {1.5}}},
       "Invalid arguments for CounterStore.add: argument 1 must be an integer from -2147483648 to "
       "2147483647"},
      {{{"store", "CounterStore"}, {"action", "add"}, {"args", Json::array()}},
       "Invalid arguments for CounterStore.add: argument 1 is missing"},
      {{{"store", "CounterStore"}, {"action", "add"}, {"args", {1, 2}}},
       "Invalid arguments for CounterStore.add: expected at most 1 arguments, got 2"},
      {{{"store", "CounterStore"}, {"action", "add"}, {"args", Json::array({Json{{"n", 1}}})}},
       "Invalid arguments for CounterStore.add: argument 1 must be an integer from -2147483648 to "
       "2147483647"},
      {{{"store", "CounterStore"}, {"action", "echo"}, {"args", {"x", 3}}},
       "Invalid arguments for CounterStore.echo: argument 2 must be an object"},
      {{{"store", 3}, {"action", "add"}}, "A call needs a store name and an action name"},
  };
  int id = 100;
  for (auto& c : cases) {
    Json message = c.call;
    message["type"] = "call";
    // A fresh id for each case, from 101 up, so that a reply left over from the case before cannot
    // pass for this one's.
    message["id"] = ++id;
    receive(message);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["id"], id);
    EXPECT_EQ(sent.back()["ok"], false);
    EXPECT_EQ(sent.back()["error"], c.error) << message.dump();
  }
  // Arguments are checked before the action runs: if [1, 2] had reached add() with its first
  // number, count would be 1.
  EXPECT_EQ(store->state_.count, 0);
  EXPECT_TRUE(ofType("patch").empty());

  // An optional trailing argument may be left out or null.
  call(200, "echo", {"x"});
  EXPECT_EQ(sent.back()["ok"], true);
  call(201, "echo", {"x", nullptr});
  EXPECT_EQ(sent.back()["ok"], true);
}

TEST_F(BridgeTest, NothingIsSentBeforeHello) {
  testing::ConsoleCapture console;
  // No hello has come, so no store is attached and even a well-formed call is dropped with a
  // console line instead of an error result.
  call(1, "add", {1});
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(console.contains("before hello"));
}

TEST_F(BridgeTest, AReloadCancelsTheOldPagesWorkAndDropsItsResults) {
  hello();
  // Kept only to compare addresses, never to be dereferenced. The second hello makes the new store
  // while `store` still holds the old one, so the two addresses must differ.
  auto* oldStore = store.get();
  call(1, "slow");
  // Shows that the action really is suspended in its wait; otherwise the count of 0 after the
  // reload would prove nothing.
  EXPECT_EQ(clock.sleeperCount(), 1u);
  hello();  // the page reloaded
  EXPECT_EQ(hellos, 2);
  EXPECT_NE(store.get(), oldStore);
  EXPECT_EQ(clock.sleeperCount(), 0u);  // the old action's wait was cancelled
  // Far past the 1000 ms that slow() waits, so an action that had survived the reload would have
  // sent its result by now.
  clock.advance(5000ms);
  EXPECT_TRUE(ofType("result").empty());
  EXPECT_EQ(ofType("snapshot").size(), 2u);
  EXPECT_EQ(ofType("snapshot").back()["stores"]["CounterStore"]["count"], 0);
}

TEST_F(BridgeTest, AResyncSendsTheWholeStateAgainAndLeavesTheWorkRunning) {
  {
    testing::ConsoleCapture console;
    receive({{"type", "resync"}});
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(console.contains("resync that arrived before hello"));
  }
  hello();
  call(1, "slow");
  sent.clear();
  // A change still waiting for its patch goes out inside the snapshot, not after it.
  asio::post(loop, [&] {
    store->state_.count = 7;
    store->changed();
    bridge.receive(Json{{"type", "resync"}}.dump());
  });
  pump();
  // One message, the snapshot that already contains count 7. A patch sent as well would apply the
  // same change twice.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json::parse(R"({"type":"snapshot","stores":{"CounterStore":
      {"count":7,"items":[]}}})"));
  // Not a reload: the same instance, and its action ends with its patch and result.
  EXPECT_EQ(hellos, 1);
  // No pump() follows: the expectations below rely on advance() also running the loop handlers
  // that it wakes.
  clock.advance(1000ms);
  // The snapshot from before, then the patch to 100, then the result of call 1, which was made
  // before the resync.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["ops"], Json::parse(R"([{"op":"replace","path":"/count","value":100}])"));
  EXPECT_EQ(sent[2], Json::parse(R"({"type":"result","id":1,"ok":true,"value":"slow done"})"));
}

TEST_F(BridgeTest, AsksWaitForTheMatchingAnswer) {
  hello();
  call(1, "ask", {"Delete everything?"});
  auto asks = ofType("ask");
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(asks[0]["kind"], "confirm");
  EXPECT_EQ(asks[0]["text"], "Delete everything?");
  const auto askId = asks[0]["id"];
  // An id one higher matches no open question, so the answer is ignored and the call goes on
  // waiting.
  receive({{"type", "answer"}, {"id", askId.get<int>() + 1}, {"value", true}});  // not ours
  EXPECT_TRUE(ofType("result").empty());
  receive({{"type", "answer"}, {"id", askId}, {"value", true}});
  EXPECT_EQ(ofType("result").back()["value"], true);

  call(2, "ask", {"Again?"});
  receive({{"type", "answer"}, {"id", ofType("ask").back()["id"]}, {"value", false}});
  EXPECT_EQ(ofType("result").back()["value"], false);

  // An answer to a question of the page before a reload reaches nobody.
  call(3, "ask", {"Stale?"});
  const auto staleId = ofType("ask").back()["id"];
  hello();
  // Counted after the reload, so the comparison below isolates the stale answer from the results
  // of calls 1 and 2.
  const auto resultsBefore = ofType("result").size();
  receive({{"type", "answer"}, {"id", staleId}, {"value", true}});
  EXPECT_EQ(ofType("result").size(), resultsBefore);
}

TEST_F(BridgeTest, PatchSizeFollowsTheChangeNotTheStore) {
  hello();
  // Entries of about 69 bytes as JSON, so the whole list comes to roughly 690 kB; the limits of
  // 100 to 200 bytes below leave no room for sending it again.
  for (int i = 0; i < 10000; ++i)
    store->state_.items.push_back({{"did", "did:plc:" + std::to_string(i)},
                                   {"handle", "person" + std::to_string(i) + ".bsky.social"},
                                   {"score", nullptr}});
  store->changed();
  pump();
  sent.clear();

  // Makes one change in one loop turn and returns the size of the single message it causes. With
  // no message the check above the return already fails, and the 0 only avoids reading an empty
  // list.
  auto patchBytes = [&](auto change) {
    sent.clear();
    asio::post(loop, [&] {
      change();
      store->changed();
    });
    pump();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? 0 : sent[0].dump().size();
  };
  EXPECT_LT(patchBytes([&] { store->state_.items[5000]["score"] = 87; }), 120u);
  // A re-rated entry that moves to the front is one move and one replace.
  EXPECT_LT(patchBytes([&] {
              // Copied before the erase, which destroys the original. All four steps run in one
              // handler, so the bridge compares only the final order with the old one.
              auto moved = store->state_.items[9000];
              moved["score"] = 99;
              store->state_.items.erase(store->state_.items.begin() + 9000);
              store->state_.items.insert(store->state_.items.begin(), moved);
            }),
            200u);
  // Inserting at the front shifts the index of all 10000 entries; comparing them position by
  // position would find nearly every one changed.
  EXPECT_LT(patchBytes([&] {
              store->state_.items.insert(store->state_.items.begin(), {{"did", "new"}});
            }),
            120u);
  EXPECT_LT(patchBytes([&] { store->state_.items.erase(store->state_.items.begin() + 42); }), 100u);
}

}  // namespace
}  // namespace tarnel

namespace tarnel {
namespace {

// A store whose state cannot be built while `broken`, as a derived field over a damaged record.
struct FragileState {
  std::string text = "ok";
};
class FragileStore : public StoreOf<FragileState> {
 public:
  FragileStore() : StoreOf("FragileStore") {
    field("text", &State::text);
    // Computed from "text", so a change to that field also brings a new length. The throw stands
    // for a record that cannot be read.
    derived("length", {"text"}, [this] {
      if (broken) throw Error("[json.exception.type_error.302] type must be string");
      return state_.text.size();
    });
    action("poke", [this](std::string value) {
      state_.text = std::move(value);
      // Names only the text field; the length reaches the page through the dependency declared
      // above.
      changed(&State::text);
    });
  }
  bool broken = false;
};

// One store that cannot build its state never stops the others, the calls or the questions;
// it is logged once and sent whole again once it builds.
TEST_F(BridgeTest, AStoreThatCannotBuildItsStateStopsNothingElse) {
  testing::ConsoleCapture console;
  auto fragile = std::make_shared<FragileStore>();
  // Set before the hello, so that even the first snapshot meets the failure.
  fragile->broken = true;
  bridge.onHello = [&](const Json&) {
    store = std::make_shared<CounterStore>(clock, bridge);
    bridge.attach({store.get(), fragile.get()}, store);
  };
  // Counts the console lines that report this store's failure, to tell one report per breakage
  // from one per attempt.
  const auto failures = [&] {
    std::size_t n = 0;
    for (const auto& line : console.lines())
      n += line.text.find("could not build the state of FragileStore") != std::string::npos;
    return n;
  };
  hello();
  ASSERT_EQ(sent.size(), 1u);
  // An empty object takes the broken store's place, and the healthy store's state is sent beside
  // it.
  EXPECT_EQ(sent[0]["stores"]["FragileStore"], Json::object());
  EXPECT_EQ(sent[0]["stores"]["CounterStore"]["count"], 0);
  EXPECT_EQ(failures(), 1u);

  struct Step {
    const char* name;
    bool broken;       // before the step
    const char* poke;  // the fragile store's change, if any
    Json fragileOps;   // what the page gets of it; null: nothing
  };
  // After a failure the first state that builds goes out whole, as a replace at the root path "":
  // "fine" with length 4. Once the page has that, "finer" needs only the two field operations,
  // until the next failure starts the cycle again.
  const Step steps[] = {
      {"still broken", true, "again", nullptr},
      {"builds again", false, "fine", Json::parse(R"([{"op":"replace","path":"",
          "value":{"text":"fine","length":4}}])")},
      {"a field patch", false, "finer", Json::parse(R"([{"op":"replace","path":"/length",
          "value":5},{"op":"replace","path":"/text","value":"finer"}])")},
      {"breaks mid-patch", true, "broken", nullptr},
      {"mends", false, "whole", Json::parse(R"([{"op":"replace","path":"",
          "value":{"text":"whole","length":5}}])")},
  };
  int id = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    sent.clear();
    fragile->broken = step.broken;
    call(++id, "poke", {step.poke}, "FragileStore");
    call(++id, "add", {1});
    std::optional<Json> fragileOps;
    for (const auto& m : ofType("patch"))
      if (m["store"] == "FragileStore") fragileOps = m["ops"];
    // With no patch for the store, value_or gives a null Json, which equals the nullptr in the
    // table.
    EXPECT_EQ(fragileOps.value_or(nullptr), step.fragileOps);
    // Every call is answered and the other store's patches go on.
    const auto results = ofType("result");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["ok"], true);
    // Each step makes two calls, the second adding 1, so after step 3 id is 6 and count is 3.
    EXPECT_EQ(results[1]["value"], id / 2);
  }
  // Once per time it broke.
  EXPECT_EQ(failures(), 2u);

  // Questions are asked and answered as before.
  sent.clear();
  fragile->broken = true;
  call(++id, "ask", {"Delete?"});
  const auto asks = ofType("ask");
  ASSERT_EQ(asks.size(), 1u);
  receive({{"type", "answer"}, {"id", asks[0]["id"]}, {"value", true}});
  ASSERT_EQ(ofType("result").size(), 1u);
  EXPECT_EQ(ofType("result")[0]["value"], true);
  bridge.detach();  // while the fragile store, which the test owns, still exists
}

}  // namespace
}  // namespace tarnel
