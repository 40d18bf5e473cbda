// A SealedString as it comes back from the preferences: Base64 of nonce and secretbox. Opening
// fuzzed text fails with the one decryption error and nothing else; Base64 decoding refuses
// what is not Base64 with an error and loses nothing of what is; and sealing any text and opening
// it gives the text back, as the web platform's UTF-8 decoder reads it (the stream decoder of the
// Ollama client is the independent second opinion).
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>

#include "core/runtime/error.h"
#include "core/runtime/utf8_stream.h"
#include "core/storage/crypto_service.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using tarnel::CryptoService;

CryptoService& crypto() {
  static auto* service = [] {
    static asio::io_context loop;
    auto* created = new CryptoService(loop.get_executor());
    created->setFingerprint(tarnel::fuzz::helloFingerprint());
    auto ready = asio::co_spawn(loop, created->initialize(), asio::use_future);
    loop.run();
    ready.get();
    return created;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarnel::fuzz::setUpProcess();
  crypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto& service = crypto();
  try {
    service.decrypt(text);  // a forgery that opens would be a finding in itself
    tarnel::fuzz::fail("fuzzed text opened as a sealed value");
  } catch (const tarnel::Error& e) {
    if (std::string(e.what()).rfind("Decryption error: ", 0) != 0)
      tarnel::fuzz::fail("unexpected failure text:", e.what());
  }

  try {
    const auto bytes = CryptoService::fromBase64(text);
    if (CryptoService::fromBase64(CryptoService::toBase64(bytes)) != bytes)
      tarnel::fuzz::fail("Base64 does not give back what it encoded");
  } catch (const tarnel::Error&) {
    // Not Base64 at all: refused with an error, as the web platform's decoder does.
  }

  tarnel::Utf8StreamDecoder decoder;
  const auto expected = decoder.decode(text) + decoder.finish();
  if (service.decrypt(service.encrypt(text)) != expected)
    tarnel::fuzz::fail("a sealed text did not open to itself");
  return 0;
}
