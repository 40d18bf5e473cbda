/*
 * Checks the three tasks built on generation (keywords, relevance rating and reply): the prompts
 * they send, how they read the answers and how they word failures. Each task builds a prompt, runs
 * a generation, strips any reasoning and parses the rest. Structured answers add a schema to the
 * request and fall back to plain ones when the server refuses it. That fallback, the row of
 * unreadable ratings and the pending notice live in the service between calls, so the order of
 * calls matters in the later tests. Scripted replies are consumed in the order they were queued.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/assistant/prompts.h"
#include "tests/core/assistant/ollama_fixture.h"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::OllamaReply;
using testing::run;
using testing::runUntil;
using testing::start;

using OllamaTasks = testing::OllamaTest;

// TARNEL_TESTS_DIR is set by the build, so the fixtures are found whatever the working directory
// is. The file is compared as bytes, so a changed line ending or a missing last line feed fails
// the test.
std::string fixture(const std::string& name) {
  return testing::fileBytes(std::filesystem::path(TARNEL_TESTS_DIR) / "fixtures" / name);
}

// The inputs carry quotes, line breaks, outer blanks and an emoji, so that any escaping or
// trimming added to a prompt shows up as a difference. A wording change needs the matching fixture
// updated with it.
TEST(Prompts, MatchTheFixturesByteForByte) {
  EXPECT_EQ(prompts::keywords("Rust in \"production\"\n  second line, kept as typed  "),
            fixture("keywords_prompt.txt"));
  EXPECT_EQ(prompts::relevance("Shipped it!\nSay \"hi\" to v2", " open-source \"LLM\" tooling"),
            fixture("relevance_prompt.txt"));
  EXPECT_EQ(prompts::reply("Anyone tried the new release?\n\"It's fast\"",
                           "Friendly, a bit \"nerdy\"\nuses emojis 🎉"),
            fixture("reply_prompt.txt"));
  const Json person{{"did", "did:plc:alice"},
                    {"handle", "alice.bsky.social"},
                    {"displayName", "Alice \"Al\" Doe"},
                    {"postsCount", 1234},
                    {"followersCount", 56}};
  // Compatibility has no prompt of its own: the profile block takes the place of the post in the
  // relevance prompt.
  EXPECT_EQ(prompts::relevance(prompts::profileBlock(person),
                               "Software engineer, open source enthusiast"),
            fixture("compatibility_prompt.txt"));
}

// Blanks around the answer are skipped, then an optional sign and digits are read, and whatever
// follows the digits is ignored. The number must lie in 0 to 100, and below 30 it counts as spam:
// 29 is spam, 30 is not.
TEST(RatingAnswer, ReadsTheLeadingWholeNumber) {
  struct Case {
    std::string answer;
    int relevance;  // -1: "Invalid score returned"
    bool isSpam;
  };
  // "72/100 because" stops at the slash and gives 72, and "5.9" stops at the point and gives 5. "-
  // 5" fails because a blank follows the sign, and "High: 90" because it does not begin with the
  // number. The twenty nines overflow an integer and must be refused, not wrapped or clamped to
  // 100.
  const Case cases[] = {
      {"85", 85, false},
      {"30", 30, false},
      {"29", 29, true},
      {"0", 0, true},
      {"100", 100, false},
      {"101", -1, false},
      {"-5", -1, false},
      {"72/100 because", 72, false},
      {"High: 90", -1, false},
      {"", -1, false},
      {" \n 64 \n", 64, false},
      {"+7", 7, true},
      {"-0", 0, true},
      {"007", 7, true},
      {"99999999999999999999", -1, false},
      {"- 5", -1, false},
      {"5.9", 5, true},
  };
  for (const auto& c : cases) {
    if (c.relevance < 0) {
      try {
        OllamaService::parseRating(c.answer);
        // Reached only when nothing was thrown; it records the failure and lets the remaining
        // cases run.
        ADD_FAILURE() << "accepted \"" << c.answer << "\"";
      } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Invalid score returned") << c.answer;
      }
      continue;
    }
    const auto rating = OllamaService::parseRating(c.answer);
    EXPECT_EQ(rating.relevance, c.relevance) << c.answer;
    EXPECT_EQ(rating.isSpam, c.isSpam) << c.answer;
  }
}

// Pieces are trimmed, but case and duplicates are kept, so "A, a, A" stays three keywords. A line
// feed is trimmed at the edges of a piece and does not separate: "x,\ny\nz" gives "x" and "y\nz".
TEST(KeywordAnswer, SplitsAtCommasAndDropsEmptyPieces) {
  using List = std::vector<std::string>;
  EXPECT_EQ(OllamaService::parseKeywords("rust, , async io,wasm ,"),
            (List{"rust", "async io", "wasm"}));
  EXPECT_EQ(OllamaService::parseKeywords("  one keyword only \n"), (List{"one keyword only"}));
  EXPECT_EQ(OllamaService::parseKeywords("A, a, A"), (List{"A", "a", "A"}));
  EXPECT_EQ(OllamaService::parseKeywords("x,\ny\nz"), (List{"x", "y\nz"}));
  EXPECT_EQ(OllamaService::parseKeywords(""), List{});
  EXPECT_EQ(OllamaService::parseKeywords(" , ,\n"), List{});
}

TEST_F(OllamaTasks, SendTheirPromptsAndReadTheAnswers) {
  ASSERT_TRUE(connect());
  // The three replies are queued up front and handed out in this order, so the calls below must
  // follow it.
  fake.script(OllamaReply::answer("rust,  wasm , async\n", 3));
  fake.script(OllamaReply::answer(" 42\n", 1));
  fake.script(OllamaReply::answer("\n  Love this! 🎉  \n", 2));

  EXPECT_EQ(run(loop, ollama.extractKeywords("ctx \"text\"", "general-model")),
            (std::vector<std::string>{"rust", "wasm", "async"}));
  const auto rating = run(loop, ollama.scoreRelevance("post", "topic", "fast-model", 60000ms));
  // A rating without a reason leaves the key out of its JSON altogether.
  EXPECT_EQ(rating.toJson().dump(), R"({"isSpam":false,"relevance":42})");
  EXPECT_EQ(run(loop, ollama.generateReply("post", "voice", "general-model")), "Love this! 🎉");

  const auto requests = fake.generateRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["prompt"], prompts::keywords("ctx \"text\""));
  EXPECT_EQ(requests[0]["options"].dump(), R"({"num_ctx":4096})");
  EXPECT_EQ(requests[1]["prompt"], prompts::relevance("post", "topic"));
  EXPECT_EQ(requests[1]["model"], "fast-model");
  // Ratings ask for a context of 2048, half of what the other two tasks use.
  EXPECT_EQ(requests[1]["options"].dump(), R"({"num_ctx":2048})");
  EXPECT_EQ(requests[2]["prompt"], prompts::reply("post", "voice"));
  EXPECT_EQ(requests[2]["options"].dump(), R"({"num_ctx":4096})");
}

// A failure passes two layers: generation puts its own prefix on the error, then the task adds
// another, while the console gets a different wording. "Relevance: 80" streams without trouble and
// fails only on reading, so that message has no "Generation failed: " in it.
TEST_F(OllamaTasks, FailuresCarryTheTaskPrefixAndConsoleLine) {
  ASSERT_TRUE(connect());
  OllamaReply unavailable;
  unavailable.status = 503;
  OllamaReply noBody;
  noBody.status = 204;
  struct Case {
    OllamaReply reply;
    // Kept as a function, so that the task is created only after the reply of its case has been
    // scripted.
    std::function<std::string()> run;
    std::string failure;
    std::string consoleLine;
  };
  const Case cases[] = {
      {unavailable, [&] { return failureOf(ollama.extractKeywords("t", "m")); },
       "Keyword extraction failed: Generation failed: Ollama error: Service Unavailable",
       "Failed to extract keywords: Generation failed: Ollama error: Service Unavailable"},
      {OllamaReply::answer("Relevance: 80"),
       [&] { return failureOf(ollama.scoreRelevance("p", "t", "m")); },
       "Scoring failed: Invalid score returned",
       "Failed to score relevance: Invalid score returned"},
      {noBody, [&] { return failureOf(ollama.generateReply("p", "v", "m")); },
       "Reply generation failed: Generation failed: No response body",
       "Failed to generate reply: Generation failed: No response body"},
  };
  for (const auto& c : cases) {
    fake.script(c.reply);
    ConsoleCapture console;
    EXPECT_EQ(c.run(), c.failure);
    EXPECT_TRUE(console.contains(c.consoleLine)) << console.all();
  }
}

TEST_F(OllamaTasks, RatingPastItsTimeLimitIsAScoringFailure) {
  ASSERT_TRUE(connect());
  auto reply = OllamaReply::answer("5");
  // Holds the stream before its first chunk, so the limit passes without any text having arrived.
  reply.holdAfter = 0;
  fake.script(reply);
  auto rating = start(loop, ollama.scoreRelevance("p", "t", "m", 60000ms));
  runUntil(loop, [&] { return fake.streamsHeld() == 1; });
  clock.advance(60000ms);
  runUntil(loop, [&] { return rating->done; });
  // The timeout text gets the task prefix but no "Generation failed: ", because generation reports
  // a timeout with that text alone.
  EXPECT_EQ(rating->errorText(), std::string("Scoring failed: ") + OllamaService::kTimeoutText);
  fake.release();
}

// Not being connected is passed on as it is: no task prefix, no console line and no request. This
// sets it apart from a failure of the task itself.
TEST_F(OllamaTasks, RefuseBareWhileNotConnected) {
  ConsoleCapture console;
  EXPECT_EQ(failureOf(ollama.extractKeywords("t", "m")), "Ollama is not available");
  EXPECT_EQ(failureOf(ollama.scoreRelevance("p", "t", "m")), "Ollama is not available");
  EXPECT_EQ(failureOf(ollama.generateReply("p", "v", "m")), "Ollama is not available");
  EXPECT_EQ(console.all(), "");
  EXPECT_TRUE(fake.generateRequests().empty());
}

// ---- reasoning and structured answers ----

// What a rating gave: its score and reason, or the failure text.
std::string outcome(const RelevanceRating& rating) {
  // A relevance of 29 with a reason gives "29 spam / Off topic.", and 85 without one gives just
  // "85".
  return std::to_string(rating.relevance) + (rating.isSpam ? " spam" : "") +
         (rating.reason ? " / " + *rating.reason : "");
}

// Reasoning is removed before the answer is read. Text up to a closing think tag goes, even if the
// opening tag is missing, and a block that is never closed leaves nothing, so the 90 inside it
// must not become a score.
TEST_F(OllamaTasks, RatingAnswersWithAndWithoutStructure) {
  ASSERT_TRUE(connect());
  const std::string longReason(300, 'r');
  struct Case {
    const char* name;
    OllamaReply reply;
    bool structured;
    std::string expected;  // "score[ spam][ / reason]" or the failure text
  };
  const std::string invalid = "Scoring failed: Invalid score returned";
  // JSON is read more strictly than plain text: 70.5 and "80" are refused as scores, although a
  // plain "5.9" would pass as 5. The reason is optional, trimmed and cut, so the 300 letters come
  // back as 200. With the setting on, a bare "61" is still accepted.
  const Case cases[] = {
      {"plain number", OllamaReply::answer("85"), false, "85"},
      {"think block, then the number", OllamaReply::answer("<think>\n20? no, 64.\n</think>\n\n64"),
       false, "64"},
      {"only the end of a think block", OllamaReply::answer("It says 12.</think>\n33"), false,
       "33"},
      {"think block never closed: no answer",
       OllamaReply::answer("<think>\n90 sounds right, or maybe"), false, invalid},
      {"reasoning in its own field", OllamaReply::reasoning("Maybe 90.", "42"), false, "42"},
      {"chatty text, setting off", OllamaReply::answer("Score: 85/100"), false, invalid},
      {"JSON with a reason", OllamaReply::answer(R"({"score": 29, "reason": " Off topic. "})"),
       true, "29 spam / Off topic."},
      {"JSON after a think block",
       OllamaReply::answer("<think>hmm</think>{\"score\": 55, \"reason\": \"ok\"}"), true,
       "55 / ok"},
      {"JSON without a reason", OllamaReply::answer(R"({"score": 100})"), true, "100"},
      {"a long reason is cut to 200 characters",
       OllamaReply::answer(R"({"score": 70, "reason": ")" + longReason + "\"}"), true,
       "70 / " + longReason.substr(0, 200)},
      {"JSON out of range", OllamaReply::answer(R"({"score": 140, "reason": "x"})"), true, invalid},
      {"JSON with a fraction", OllamaReply::answer(R"({"score": 70.5})"), true, invalid},
      {"JSON with the score as text", OllamaReply::answer(R"({"score": "80"})"), true, invalid},
      {"invalid JSON", OllamaReply::answer(R"({"score": 80, "reason": )"), true, invalid},
      // The server ignored the schema: read as a plain answer, which words do not pass.
      {"chatty text, setting on", OllamaReply::answer("Score: 85/100"), true, invalid},
      {"plain number, setting on, schema ignored", OllamaReply::answer("61"), true, "61"},
  };
  for (const auto& c : cases) {
    // Toggled, so that no case inherits a fallback of the one before.
    ollama.setStructuredAnswers(!c.structured);
    // This call leaves the setting at the value the case asks for; the one above only forces a
    // change.
    ollama.setStructuredAnswers(c.structured);
    fake.script(c.reply);
    auto rating = start(loop, ollama.scoreRelevance("post", "topic", "m"));
    runUntil(loop, [&] { return rating->done; });
    EXPECT_EQ(rating->error ? rating->errorText() : outcome(*rating->value), c.expected) << c.name;
  }
}

TEST_F(OllamaTasks, RequestBodiesWithTheSettingOffAndOn) {
  ASSERT_TRUE(connect());
  // Structured answers are off in a new service, so this first request shows the plain body. None
  // of the replies is scripted, since only the requests are examined.
  run(loop, ollama.scoreRelevance("Post \"one\"", "Topic", "m", 60000ms));
  ollama.setStructuredAnswers(true);
  run(loop, ollama.scoreRelevance("Post \"one\"", "Topic", "m", 60000ms));
  run(loop, ollama.extractKeywords("Text", "g"));

  const auto requests = fake.generateRequests();
  ASSERT_EQ(requests.size(), 3u);
  // Off: exactly the body sent before the setting existed.
  EXPECT_EQ(requests[0].dump(), Json({{"model", "m"},
                                      {"prompt", prompts::relevance("Post \"one\"", "Topic")},
                                      {"stream", true},
                                      {"options", {{"num_ctx", 2048}}}})
                                    .dump());
  // With the setting on, the prompt itself changes too, and the schema and the switched-off
  // thinking are added at the end. Comparing the dumps makes the order of the keys part of the
  // check.
  EXPECT_EQ(requests[1].dump(), Json({{"model", "m"},
                                      {"prompt", prompts::relevance("Post \"one\"", "Topic", true)},
                                      {"stream", true},
                                      {"options", {{"num_ctx", 2048}}},
                                      {"format", OllamaService::ratingSchema()},
                                      {"think", false}})
                                    .dump());
  EXPECT_EQ(requests[2]["format"], OllamaService::keywordsSchema());
  EXPECT_EQ(requests[2]["think"], false);
  EXPECT_EQ(requests[2]["prompt"], prompts::keywords("Text", true));
  // The schemas ask what the reading checks.
  const auto& score = OllamaService::ratingSchema()["properties"]["score"];
  // These bounds repeat limits that the parsing applies itself: 0 to 100 for the score, 200
  // characters for the reason and ten keywords. Changing one side alone would make the server
  // produce answers that are then refused or cut.
  EXPECT_EQ(score["minimum"], 0);
  EXPECT_EQ(score["maximum"], 100);
  EXPECT_EQ(OllamaService::ratingSchema()["properties"]["reason"]["maxLength"], 200);
  EXPECT_EQ(OllamaService::keywordsSchema()["properties"]["keywords"]["maxItems"], 10);
}

TEST_F(OllamaTasks, KeywordsAndRepliesLeaveTheReasoningOut) {
  ASSERT_TRUE(connect());
  using List = std::vector<std::string>;
  // The commas inside the think block would split into false keywords if the block were not
  // removed first.
  fake.script(OllamaReply::answer("<think>Which terms, a, b?</think>\nrust, wasm"));
  EXPECT_EQ(run(loop, ollama.extractKeywords("t", "m")), (List{"rust", "wasm"}));
  fake.script(
      OllamaReply::answer("<think>\nA warm tone, say \"nice\", then...\n</think>\n\nNice one!"));
  EXPECT_EQ(run(loop, ollama.generateReply("p", "v", "m")), "Nice one!");
  fake.script(OllamaReply::answer("<think>\nThe reply could say"));
  // For a reply an unclosed think block gives an empty text without a failure, whereas a rating
  // would fail on the same answer.
  EXPECT_EQ(run(loop, ollama.generateReply("p", "v", "m")), "");
  fake.script(OllamaReply::reasoning("Draft: hello?", "Hello there"));
  EXPECT_EQ(run(loop, ollama.generateReply("p", "v", "m")), "Hello there");

  ollama.setStructuredAnswers(true);
  // Thirteen entries go in. The blank one is dropped before counting, so "a" to "j" fill the ten
  // places and "k" is left out, as is the number 5. If the blank counted, the list would end at
  // "i".
  fake.script(OllamaReply::answer(
      R"({"keywords": [" a ", "", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", 5]})"));
  EXPECT_EQ(run(loop, ollama.extractKeywords("t", "m")),
            (List{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}));
  // A text where the list belongs is an error; it is not read as a single keyword.
  fake.script(OllamaReply::answer(R"({"keywords": "rust"})"));
  EXPECT_EQ(failureOf(ollama.extractKeywords("t", "m")),
            "Keyword extraction failed: Invalid keywords returned");
}

TEST_F(OllamaTasks, AServerTooOldForSchemasIsReportedOnceAndAnsweredPlainly) {
  ASSERT_TRUE(connect());
  fake.setSchemas(false);
  ollama.setStructuredAnswers(true);
  ConsoleCapture console;
  // This one call makes two requests: the first with a schema, which the fake refuses, and a
  // second without. The caller sees only the plain score of 75.
  EXPECT_EQ(run(loop, ollama.scoreRelevance("p1", "t", "m")).relevance, 75);
  EXPECT_EQ(ollama.ratingNotice(), std::optional<std::string>(OllamaService::kSchemasUnsupported));
  // Clearing the notice first makes a second report visible, should the following calls raise one.
  ollama.clearRatingNotice();
  EXPECT_EQ(run(loop, ollama.scoreRelevance("p2", "t", "m")).relevance, 75);
  EXPECT_EQ(run(loop, ollama.extractKeywords("t", "m")).size(), 3u);
  EXPECT_EQ(ollama.ratingNotice(), std::nullopt) << "reported once";
  const auto lines = console.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) {
                            return line.text.starts_with(
                                "Structured answers refused by the Ollama server:");
                          }),
            1)
      << console.all();

  const auto requests = fake.generateRequests();
  // Two requests for p1, then one each for p2 and the keywords. The refusal seen by the rating is
  // remembered for keyword extraction as well, so neither later call tries a schema again.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].contains("format"));
  EXPECT_EQ(requests[1]["prompt"], prompts::relevance("p1", "t"));  // asked again, plainly
  EXPECT_FALSE(requests[1].contains("format"));
  EXPECT_FALSE(requests[2].contains("format"));
  EXPECT_FALSE(requests[3].contains("think"));

  // Turned off and on again (the server may have been updated): schemas are tried anew.
  fake.setSchemas(true);
  ollama.setStructuredAnswers(false);
  ollama.setStructuredAnswers(true);
  const auto rating = run(loop, ollama.scoreRelevance("p3", "t", "m"));
  // The plain answers above carry only a score, so the reason shows that the schema was used
  // again.
  EXPECT_EQ(outcome(rating), "75 / The post talks about the topic directly.");
}

TEST_F(OllamaTasks, ThreePostsInARowWithoutANumberPointToTheSetting) {
  ASSERT_TRUE(connect());
  auto words = OllamaReply::answer("Relevance: high");
  // One scripted reply has to serve all the attempts below, three for each post.
  words.repeat = true;
  fake.script(words);
  // The same post is passed each time, because the service counts posts in a row and not failed
  // attempts.
  const auto fails = [&](const char* post) {
    // As the rating loop does: three attempts at the same post.
    for (int attempt = 0; attempt < 3; ++attempt) failureOf(ollama.scoreRelevance(post, "t", "m"));
  };
  fails("p1");
  // Six attempts have failed by now, but they belong to two posts, one short of the three that
  // raise the hint.
  fails("p2");
  EXPECT_EQ(ollama.ratingNotice(), std::nullopt) << "retries of one post count once";
  fails("p3");
  EXPECT_EQ(ollama.ratingNotice(), std::optional<std::string>(OllamaService::kTryStructured));

  // Turning the setting on answers the hint; a success in between starts the row afresh.
  ollama.setStructuredAnswers(true);
  EXPECT_EQ(ollama.ratingNotice(), std::nullopt);
  ollama.setStructuredAnswers(false);
  fails("p4");
  fails("p5");
  // Drops the repeating reply, so that the fake gives its own, readable answer to the next rating.
  fake.reset();
  run(loop, ollama.scoreRelevance("good", "t", "m"));
  fake.script(words);
  // p4 and p5 make a row of two, and the success ends it, so p6 counts as the first of a new row.
  // Without that success it would be the third, and the hint would appear.
  fails("p6");
  EXPECT_EQ(ollama.ratingNotice(), std::nullopt);
}

TEST_F(OllamaTasks, FakeModelsAnswerAsRealOnesDo) {
  ASSERT_TRUE(connect());
  // A chatty model fails plainly and passes with a schema; a reasoning model passes both.
  EXPECT_EQ(failureOf(ollama.scoreRelevance("p", "t", "chatty:7b")),
            "Scoring failed: Invalid score returned");
  EXPECT_EQ(run(loop, ollama.scoreRelevance("p", "t", "reasoner:8b")).relevance, 75);
  ollama.setStructuredAnswers(true);
  EXPECT_EQ(run(loop, ollama.scoreRelevance("p", "t", "chatty:7b")).relevance, 85);
  // Only the presence of a reason is checked, which shows that the structured form was read.
  EXPECT_TRUE(run(loop, ollama.scoreRelevance("p", "t", "reasoner:8b")).reason);
}

}  // namespace
}  // namespace tarnel
