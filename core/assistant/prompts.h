#pragma once
#include <string>

#include "core/runtime/json.h"

// The prompts sent to the language model. Values are inserted verbatim: the model sees the
// user's text exactly as typed, quotes and line feeds included.
namespace tarnel::prompts {

// `structured`: the answer is asked for as the JSON of the request's schema.
std::string keywords(const std::string& text, bool structured = false);
std::string relevance(const std::string& post, const std::string& topic, bool structured = false);
std::string reply(const std::string& post, const std::string& brandVoice);
// A tracked person as the "post" of a compatibility rating.
std::string profileBlock(const Json& person);

}  // namespace tarnel::prompts
