#pragma once
#include <memory>
#include <vector>

#include "core/app/context.h"
#include "core/assistant/batch_service.h"
#include "core/assistant/ollama_service.h"
#include "core/bluesky/auth_store.h"
#include "core/bluesky/bluesky_service.h"
#include "core/bluesky/xrpc_client.h"
#include "core/research/history_store.h"
#include "core/research/people_store.h"
#include "core/research/search_store.h"
#include "core/research/settings_store.h"
#include "core/research/watch_store.h"
#include "core/runtime/debug_service.h"
#include "core/runtime/json.h"
#include "core/storage/crypto_service.h"
#include "core/storage/storage_service.h"
#include "core/store/store.h"

namespace tarnel {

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
  // The stores' questions, asked through the page's modal dialog.
  ConfirmFunction ask();

  AppContext& context;
  Json fingerprint;
  bool online = true;

  // Services and stores, in dependency order (torn down in reverse). Each subsystem adds its
  // members here as it is wired in: local data, Bluesky client, assistant, research.
  std::unique_ptr<CryptoService> crypto;
  std::unique_ptr<StorageService> storage;
  std::unique_ptr<DebugService> debug;
  std::unique_ptr<BatchService> batch;
  std::unique_ptr<XrpcClient> xrpc;
  std::unique_ptr<BlueskyService> bluesky;
  std::unique_ptr<AuthStore> auth;
  std::unique_ptr<OllamaService> ollama;
  std::unique_ptr<SettingsStore> settings;
  std::unique_ptr<HistoryStore> history;
  std::unique_ptr<PeopleStore> people;
  // After the history and people stores, which it hands runs and authors.
  std::unique_ptr<SearchStore> search;
  // Last: it checks watched groups through all of the above.
  std::unique_ptr<WatchStore> watch;
};

}  // namespace tarnel
