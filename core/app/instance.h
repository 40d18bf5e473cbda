#pragma once
#include <memory>
#include <vector>

#include "core/app/context.h"
#include "core/app/store.h"
#include "core/runtime/json.h"

namespace tarnel {

class CryptoService;
class StorageService;
class DebugService;
class BatchService;
class XrpcClient;
class BlueskyService;
class AuthStore;
class OllamaService;
class SettingsStore;

// Every service and store of one loaded page: created by hello, dropped by the next one.
// Members are built in dependency order and torn down in reverse.
class Instance {
 public:
  Instance(AppContext& context, const Json& hello);
  ~Instance();

  // The stores the page mirrors, in snapshot order.
  std::vector<Store*> stores();
  // Brings the services and stores up, each step after the last.
  Task<void> startUp();

  AppContext& context;
  Json fingerprint;
  bool online = true;

  // Local data
  std::unique_ptr<CryptoService> crypto;
  std::unique_ptr<StorageService> storage;
  std::unique_ptr<DebugService> debug;
  std::unique_ptr<BatchService> batch;
  // Bluesky client
  std::unique_ptr<XrpcClient> xrpc;
  std::unique_ptr<BlueskyService> bluesky;
  std::unique_ptr<AuthStore> auth;
  // Language-model assistant and settings
  std::unique_ptr<OllamaService> ollama;
  std::unique_ptr<SettingsStore> settings;
};

}  // namespace tarnel
