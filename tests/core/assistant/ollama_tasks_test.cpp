#include <gtest/gtest.h>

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

std::string fixture(const std::string& name) {
  return testing::fileBytes(std::filesystem::path(TARNEL_TESTS_DIR) / "fixtures" / name);
}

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
  EXPECT_EQ(prompts::relevance(prompts::profileBlock(person),
                               "Software engineer, open source enthusiast"),
            fixture("compatibility_prompt.txt"));
}

TEST(RatingAnswer, ReadsTheLeadingWholeNumber) {
  struct Case {
    std::string answer;
    int relevance;  // -1: "Invalid score returned"
    bool isSpam;
  };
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
  fake.script(OllamaReply::answer("rust,  wasm , async\n", 3));
  fake.script(OllamaReply::answer(" 42\n", 1));
  fake.script(OllamaReply::answer("\n  Love this! 🎉  \n", 2));

  EXPECT_EQ(run(loop, ollama.extractKeywords("ctx \"text\"", "general-model")),
            (std::vector<std::string>{"rust", "wasm", "async"}));
  const auto rating = run(loop, ollama.scoreRelevance("post", "topic", "fast-model", 60000ms));
  EXPECT_EQ(rating.toJson().dump(), R"({"isSpam":false,"relevance":42})");
  EXPECT_EQ(run(loop, ollama.generateReply("post", "voice", "general-model")), "Love this! 🎉");

  const auto requests = fake.generateRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["prompt"], prompts::keywords("ctx \"text\""));
  EXPECT_EQ(requests[0]["options"].dump(), R"({"num_ctx":4096})");
  EXPECT_EQ(requests[1]["prompt"], prompts::relevance("post", "topic"));
  EXPECT_EQ(requests[1]["model"], "fast-model");
  EXPECT_EQ(requests[1]["options"].dump(), R"({"num_ctx":2048})");
  EXPECT_EQ(requests[2]["prompt"], prompts::reply("post", "voice"));
  EXPECT_EQ(requests[2]["options"].dump(), R"({"num_ctx":4096})");
}

TEST_F(OllamaTasks, FailuresCarryTheTaskPrefixAndConsoleLine) {
  ASSERT_TRUE(connect());
  OllamaReply unavailable;
  unavailable.status = 503;
  OllamaReply noBody;
  noBody.status = 204;
  struct Case {
    OllamaReply reply;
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
  reply.holdAfter = 0;
  fake.script(reply);
  auto rating = start(loop, ollama.scoreRelevance("p", "t", "m", 60000ms));
  runUntil(loop, [&] { return fake.streamsHeld() == 1; });
  clock.advance(60000ms);
  runUntil(loop, [&] { return rating->done; });
  EXPECT_EQ(rating->errorText(), std::string("Scoring failed: ") + OllamaService::kTimeoutText);
  fake.release();
}

TEST_F(OllamaTasks, RefuseBareWhileNotConnected) {
  ConsoleCapture console;
  EXPECT_EQ(failureOf(ollama.extractKeywords("t", "m")), "Ollama is not available");
  EXPECT_EQ(failureOf(ollama.scoreRelevance("p", "t", "m")), "Ollama is not available");
  EXPECT_EQ(failureOf(ollama.generateReply("p", "v", "m")), "Ollama is not available");
  EXPECT_EQ(console.all(), "");
  EXPECT_TRUE(fake.generateRequests().empty());
}

}  // namespace
}  // namespace tarnel
