/*
 * Checks how OllamaService finds its server, tests the connection and joins a streamed generation
 * into one answer, against a fake server on the loopback interface. The stored settings name the
 * address, testConnection or loadSettings picks it up, and generate refuses to work until a
 * connection test has succeeded, so tests that expect an answer call connect() first. Replies are
 * scripted before the call that consumes them. Tests of time limits start a task, run the loop
 * until the fake has the request, and only then advance the virtual clock.
 */
#include <gtest/gtest.h>

#include "tests/core/assistant/ollama_fixture.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeOllama;
using testing::OllamaReply;
using testing::run;
using testing::runUntil;
using testing::start;

using OllamaClient = testing::OllamaTest;

// Builds one piece of a streamed reply. The dump escapes a line feed inside the text, so the one
// appended here is the only raw one and ends the line.
std::string line(const std::string& response) {
  return Json{{"response", response}, {"done", false}}.dump() + "\n";
}

// The host decides whether the stored address counts: if it is missing or empty, the stored port
// is dropped too. With a host, a port of 0 or "" falls back to the default port, and a numeric
// text or a whole-valued 8080.0 is accepted. The host is pasted in as typed, so blanks stay and a
// typed scheme ends up doubled.
TEST(OllamaAddress, FollowsTheStoredHostAndPort) {
  struct Case {
    Json settings;
    std::string address;
  };
  const Case cases[] = {
      {Json{{"ollamaHost", "gpu-box"}}, "http://gpu-box:11434"},
      {Json{{"ollamaHost", "gpu-box"}, {"ollamaPort", 8080}}, "http://gpu-box:8080"},
      {Json{{"ollamaHost", "gpu-box"}, {"ollamaPort", 0}}, "http://gpu-box:11434"},
      {Json{{"ollamaHost", "gpu-box"}, {"ollamaPort", ""}}, "http://gpu-box:11434"},
      {Json{{"ollamaHost", "gpu-box"}, {"ollamaPort", "9000"}}, "http://gpu-box:9000"},
      {Json{{"ollamaHost", "gpu-box"}, {"ollamaPort", 8080.0}}, "http://gpu-box:8080"},
      {Json{{"ollamaHost", " gpu-box "}, {"ollamaPort", 1}}, "http:// gpu-box :1"},
      {Json{{"ollamaHost", "http://gpu-box"}}, "http://http://gpu-box:11434"},
      {Json{{"ollamaHost", ""}, {"ollamaPort", 8080}}, "http://localhost:11434"},
      {Json{{"ollamaPort", 8080}}, "http://localhost:11434"},
      {Json(nullptr), "http://localhost:11434"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OllamaService::addressFromSettings(c.settings), c.address) << c.settings.dump();
  // A host's own default server stands in for the built-in one wherever that is used.
  const OllamaServer own{"127.0.0.1", 4};
  EXPECT_EQ(OllamaService::addressFromSettings(Json(nullptr), own), "http://127.0.0.1:4");
  // A port alone does not mix with the default host: 8080 is ignored and the default server's 4
  // stays.
  EXPECT_EQ(OllamaService::addressFromSettings(Json{{"ollamaPort", 8080}}, own),
            "http://127.0.0.1:4");
  // With a host but no usable port, the port comes from the default server passed in, so the
  // result ends in 4 and not 11434.
  EXPECT_EQ(
      OllamaService::addressFromSettings(Json{{"ollamaHost", "gpu-box"}, {"ollamaPort", ""}}, own),
      "http://gpu-box:4");
}

TEST_F(OllamaClient, LoadSettingsReadsTheStoredRecord) {
  testing::run(loop, ollama.loadSettings());
  // Nothing is stored yet, so loading leaves the default server given to the constructor, which is
  // the closed port.
  EXPECT_EQ(ollama.ollamaUrl(), noServer.url());
  storeAddress("10.0.0.7", "");
  testing::run(loop, ollama.loadSettings());
  EXPECT_EQ(ollama.ollamaUrl(), "http://10.0.0.7:" + std::to_string(noServer.port()));
}

TEST_F(OllamaClient, ConnectionTestKeepsTheModelEntries) {
  fake.setTags(200, R"({"models":[{"name":"llama3.2:latest","size":5},{"name":"phi3"}]})");
  EXPECT_TRUE(connect());
  EXPECT_EQ(fake.tagsRequests(), 1u);
  // The dumped text is compared, so key order counts, and so does the entry without a size staying
  // without one.
  EXPECT_EQ(ollama.snapshot().dump(),
            R"({"ollamaConnected":true,"ollamaModels":[{"name":"llama3.2:latest","size":5},)"
            R"({"name":"phi3"}],"ratingNotice":null})");
}

// A 200 reply with valid JSON counts as connected even when it holds no usable list; entries
// without a text name are dropped one by one. A body that is not JSON, or a status of 503, means
// not connected and an empty list, but only the former writes the fetch error to the console.
TEST_F(OllamaClient, ConnectionTestSurvivesOddModelLists) {
  struct Case {
    int status;
    std::string body;
    bool connected;
    std::string models;
    bool consoleLine;
  };
  const Case cases[] = {
      {200, R"({"other":1})", true, "[]", false},
      {200, R"({"models":"none"})", true, "[]", false},
      {200, R"([1,2])", true, "[]", false},
      {200, R"({"models":[{"name":"a"},{"size":3},"b",{"name":5},null]})", true,
       R"([{"name":"a"}])", false},
      {200, "<html>not json</html>", false, "[]", true},
      {503, R"({"models":[{"name":"a"}]})", false, "[]", false},
  };
  for (const auto& c : cases) {
    // Each round starts connected with one known model, so a result left over from before the
    // tested call would show up as "before" in the list.
    fake.setModels({"before"});
    ASSERT_TRUE(connect());
    fake.setTags(c.status, c.body);
    // Capturing begins after connect(), so its output cannot be mistaken for that of the tested
    // call.
    ConsoleCapture console;
    EXPECT_EQ(run(loop, ollama.testConnection()), c.connected) << c.body;
    EXPECT_EQ(ollama.state().ollamaConnected, c.connected) << c.body;
    EXPECT_EQ(ollama.state().ollamaModels.dump(), c.models) << c.body;
    EXPECT_EQ(
        console.contains("Fetch error connecting to Ollama at " + fake.url() + "/api/tags : "),
        c.consoleLine)
        << c.body << "\n"
        << console.all();
  }
}

TEST_F(OllamaClient, UnreachableServerIsNotConnected) {
  const std::pair<std::string, Json> addresses[] = {
      {"http://127.0.0.1", fake.port()},  // a typed scheme gives an address that cannot work
      {"127.0.0.1", 1},                   // nobody listens
  };
  for (const auto& [host, port] : addresses) {
    ASSERT_TRUE(connect());
    // Replaces the address connect() has just stored. testConnection reads the settings itself, so
    // no loadSettings is needed in between.
    storeAddress(host, port);
    ConsoleCapture console;
    EXPECT_FALSE(run(loop, ollama.testConnection()));
    EXPECT_EQ(ollama.snapshot().dump(),
              R"({"ollamaConnected":false,"ollamaModels":[],"ratingNotice":null})");
    EXPECT_TRUE(console.contains("Fetch error connecting to Ollama at http://" + host + ":" +
                                 port.dump() + "/api/tags : "))
        << console.all();
  }
}

TEST_F(OllamaClient, ConnectionTestGivesUpAfter5000ms) {
  storeAddress("127.0.0.1", fake.port());
  fake.holdTags(true);
  ConsoleCapture console;
  auto test = start(loop, ollama.testConnection());
  // The request must have reached the fake before virtual time moves, or the 5000 ms would not be
  // measured against a waiting request.
  runUntil(loop, [&] { return fake.tagsRequests() == 1; });
  // One millisecond short of the limit the test still waits; the next one brings it to 5000 and
  // ends it.
  clock.advance(4999ms);
  EXPECT_FALSE(test->done);
  clock.advance(1ms);
  runUntil(loop, [&] { return test->done; });
  EXPECT_FALSE(*test->value);
  EXPECT_TRUE(console.contains("Fetch error connecting to Ollama at")) << console.all();
  fake.release();
}

TEST_F(OllamaClient, GenerateSendsModelPromptStreamAndContextLengthOnly) {
  ASSERT_TRUE(connect());
  fake.script(OllamaReply::answer(" Hello there, friend! ", 4));
  EXPECT_EQ(run(loop, ollama.generate("Say \"hi\"\nnow", "llama3.2:latest")),
            " Hello there, friend! ");
  // Only the request of this second call matters, so its answer is neither scripted nor checked.
  // The 1000 ms limit stays on the client side and must not appear in the body, while 2048
  // replaces the default num_ctx of 4096.
  run(loop, ollama.generate("short", "phi3", 1000ms, 2048));
  const auto requests = fake.generateRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].dump(),
            R"({"model":"llama3.2:latest","prompt":"Say \"hi\"\nnow","stream":true,)"
            R"("options":{"num_ctx":4096}})");
  EXPECT_EQ(requests[1].dump(),
            R"({"model":"phi3","prompt":"short","stream":true,"options":{"num_ctx":2048}})");
  EXPECT_EQ(fake.generateContentTypes(),
            (std::vector<std::string>{"application/json", "application/json"}));
}

TEST_F(OllamaClient, GenerateRefusesUntilConnected) {
  // The refusal comes before any request is sent and lacks the "Generation failed: " prefix that
  // failures of a running generation carry.
  EXPECT_EQ(failureOf(ollama.generate("p", "m")), "Ollama is not available");
  EXPECT_TRUE(fake.generateRequests().empty());
}

// Chunk borders carry no meaning: lines and characters may be split across them, and a last line
// may lack its line feed. A line that cannot be parsed is skipped with a debug message and the
// text around it is kept.
TEST_F(OllamaClient, AwkwardStreamsGiveTheWholeAnswer) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string answer;
    std::string debugLine;
  };
  const std::string text = "Grüße, wörld 🎉 – done";
  // A report holding only an error gives an empty answer, not a failure. In the last case 0xFF can
  // never occur in UTF-8, so it becomes the three bytes EF BF BD. The expected text is written as
  // two literals because a hex escape would otherwise swallow the following "b" as another digit.
  const Case cases[] = {
      {"every byte its own chunk", OllamaReply::answer(text, 5, 1).chunks, text, ""},
      {"lines and characters split at odd places",
       OllamaReply::cut(line("Grüß") + line("e 🎉") + line(" ok"), {9, 14, 3, 7, 1, 22}),
       "Grüße 🎉 ok", ""},
      {"last line without a line feed", {line("start"), R"({"response":" end"})"}, "start end", ""},
      {"junk between good lines",
       {line("a") + "not json at all\n" + line("b")},
       "ab",
       "Failed to parse JSON line: not json at all"},
      {"junk left at the end",
       {line("a"), R"({"respo)"},
       "a",
       "Failed to parse final buffer: {\"respo"},
      {"only an error report",
       {R"({"error":"model 'x' not found"})"
        "\n"},
       "",
       ""},
      {"pieces kept untrimmed, blank and CRLF lines skipped",
       {line("  two  ") + "\r\n   \n", line("\n") + "\r\n"},
       "  two  \n",
       ""},
      {"other fields and non-text responses ignored",
       {R"({"response":5,"done":false})"
        "\n"
        R"({"response":"x","done":true,"eval_count":3})"},
       "x",
       ""},
      {"malformed bytes become U+FFFD",
       {"{\"response\":\"a\xFF", "b\"}\n"},
       "a\xEF\xBF\xBD"
       "b",
       ""},
  };
  ASSERT_TRUE(connect());
  for (const auto& c : cases) {
    OllamaReply reply;
    reply.chunks = c.chunks;
    fake.script(reply);
    ConsoleCapture console;
    EXPECT_EQ(run(loop, ollama.generate("p", "m")), c.answer) << c.name;
    // An empty debugLine means the console is not checked, not that it must stay silent.
    if (!c.debugLine.empty()) {
      const auto lines = console.lines();
      const bool found = std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
        return l.level == console::Level::Debug && l.text.starts_with(c.debugLine);
      });
      EXPECT_TRUE(found) << c.name << "\n" << console.all();
    }
  }
}

TEST_F(OllamaClient, GenerateFailuresKeepTheConnection) {
  struct Case {
    OllamaReply reply;
    std::string failure;
  };
  OllamaReply unavailable, notFound, noBody, endlessLine;
  unavailable.status = 503;
  notFound.status = 404;
  noBody.status = 204;
  // The text has neither a closing quote nor a line feed, so 9 MiB pile up as one unfinished line
  // and pass the 8 MiB limit. The 1 MiB limit on the answer is separate: its case goes ten
  // characters over in short, complete lines.
  endlessLine.chunks = {"{\"response\":\"" + std::string(9 * 1024 * 1024, 'y')};
  const Case cases[] = {
      {unavailable, "Generation failed: Ollama error: Service Unavailable"},
      {notFound, "Generation failed: Ollama error: Not Found"},
      {noBody, "Generation failed: No response body"},
      {OllamaReply::answer(std::string(1024 * 1024 + 10, 'x'), 64 * 1024),
       "Generation failed: Answer longer than 1 MiB of text"},
      {endlessLine, "Generation failed: Answer line longer than 8 MiB"},
  };
  ASSERT_TRUE(connect());
  for (const auto& c : cases) {
    fake.script(c.reply);
    EXPECT_EQ(failureOf(ollama.generate("p", "m")), c.failure);
    // A failed generation must not mark the server as disconnected; that is left to the connection
    // test.
    EXPECT_TRUE(ollama.state().ollamaConnected);
  }
}

TEST_F(OllamaClient, RefusedConnectionAfterASuccessfulTest) {
  ASSERT_TRUE(connect());
  storeAddress("127.0.0.1", 1);
  // Switches the client to the dead port while it still counts as connected. Running
  // testConnection here would clear that state, and generate would refuse before trying the
  // network.
  testing::run(loop, ollama.loadSettings());
  const auto failure = failureOf(ollama.generate("p", "m"));
  EXPECT_TRUE(failure.starts_with("Generation failed: ")) << failure;
  // The rest of the message is not pinned down; it only has to say something after the prefix.
  EXPECT_GT(failure.size(), std::string("Generation failed: ").size());
  EXPECT_TRUE(ollama.state().ollamaConnected);
}

TEST_F(OllamaClient, TimeLimitCoversTheWholeStream) {
  ASSERT_TRUE(connect());
  const std::string text = "slow and steady wins";
  // Builds a reply that either pauses after two chunks until released, or keeps sending without an
  // end. The endless one is cut to two chunks and has no pause point.
  auto held = [&](bool endless) {
    auto reply = OllamaReply::answer(text, 4, 16);
    reply.holdAfter = endless ? -1 : 2;
    reply.endless = endless;
    if (endless) reply.chunks.resize(2);
    return reply;
  };

  // Pieces that come slowly but within the limit make the answer.
  fake.script(held(false));
  auto slow = start(loop, ollama.generate("p", "m", 60000ms));
  runUntil(loop, [&] { return fake.streamsHeld() == 1; });
  // The pause uses up 59000 of the 60000 ms, so the released remainder still arrives in time.
  clock.advance(59000ms);
  EXPECT_FALSE(slow->done);
  fake.release();
  runUntil(loop, [&] { return slow->done; });
  EXPECT_EQ(slow->value.value_or("<failed: " + slow->errorText() + ">"), text);

  // A stream that stops, or never ends, is cut once the limit has passed since the request.
  for (bool endless : {false, true}) {
    fake.script(held(endless));
    auto stuck = start(loop, ollama.generate("p", "m", 60000ms));
    runUntil(loop, [&] { return fake.streamsHeld() == 1; });
    // The limit runs from the request and is not renewed by arriving data: at 59999 ms even the
    // endless stream is still being read, and at 60000 it is cut.
    clock.advance(59999ms);
    EXPECT_FALSE(stuck->done);
    clock.advance(1ms);
    runUntil(loop, [&] { return stuck->done; });
    EXPECT_EQ(stuck->errorText(), OllamaService::kTimeoutText) << "endless " << endless;
    // The next round waits for exactly one held stream again, so this one has to be let go first.
    fake.release();
  }
  EXPECT_TRUE(ollama.state().ollamaConnected);
}

TEST(GenerateStreamReader, DecodesCharactersSplitAnywhere) {
  // Holds characters of two, three and four bytes. The second line has no line feed, so finish()
  // must still read what is left in the buffer.
  const std::string body = "{\"response\":\"añ€😀\"}\n{\"response\":\"ß\"}";
  for (std::size_t first = 0; first <= body.size(); ++first) {
    // Starting at first makes the middle piece empty once per round, which feed() must accept. The
    // step of 3 saves runs, while first still visits each byte position: at 15, for example, the
    // cut falls between the two bytes of "ñ".
    for (std::size_t second = first; second <= body.size(); second += 3) {
      GenerateStreamReader reader;
      reader.feed(body.substr(0, first));
      reader.feed(body.substr(first, second - first));
      reader.feed(body.substr(second));
      EXPECT_EQ(reader.finish(), "añ€😀ß") << first << " " << second;
    }
  }
}

}  // namespace
}  // namespace tarnel
