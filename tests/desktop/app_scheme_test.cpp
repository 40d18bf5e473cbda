/*
 * Checks answerAppRequest() against the embedded asset table: the page's addresses give the entry
 * document, each table entry gives its own decompressed bytes and media type, and addresses off
 * the table or the origin give a plain-text 404.
 */
#include "src/desktop/app_scheme.h"

#include <gtest/gtest.h>

#include "src/assets/assets.h"

namespace tarnel::desktop {
namespace {

TEST(AppScheme, AnswersTheRootAndTheEntryDocumentWithTheEntryDocument) {
  // A query or fragment must not change the answer, or a page reloaded with one would get a 404.
  for (const char* uri : {"tarnel://app", "tarnel://app/", "tarnel://app/index.html",
                          "tarnel://app/?rerun=1", "tarnel://app/index.html#search"}) {
    const SchemeReply reply = answerAppRequest(uri);
    EXPECT_EQ(reply.status, 200) << uri;
    EXPECT_EQ(reply.mediaType, "text/html") << uri;
    EXPECT_NE(reply.body.find("id=\"app\""), std::string::npos) << uri;
  }
}

TEST(AppScheme, ServesEveryEmbeddedFileWithItsMediaType) {
  for (const assets::Asset& asset : assets::all()) {
    const std::string uri = "tarnel://app" + std::string(asset.path);
    const SchemeReply reply = answerAppRequest(uri.c_str());
    EXPECT_EQ(reply.status, 200) << uri;
    EXPECT_EQ(reply.mediaType, asset.mediaType) << uri;
    EXPECT_EQ(reply.body, assets::decompress(asset)) << uri;
  }
}

TEST(AppScheme, AnswersNotFoundOffTheTableAndOffTheOrigin) {
  const std::string firstFile(assets::all().front().path);
  for (const std::string& uri :
       {std::string("tarnel://app/missing.js"), std::string("tarnel://app/assets/"),
        "tarnel://other" + firstFile, "tarnel://app:1" + firstFile, std::string("not a uri")}) {
    const SchemeReply reply = answerAppRequest(uri.c_str());
    EXPECT_EQ(reply.status, 404) << uri;
    EXPECT_EQ(reply.mediaType, "text/plain") << uri;
  }
}

}  // namespace
}  // namespace tarnel::desktop
