/*
 * Builds the object graph behind one page and brings it up. The constructor wires services into
 * stores by reference, and uses callbacks where a store must reach another one or the page: search
 * hands runs to history and profiles to people, watch asks search and people whether the user is
 * busy, and questions go out through the bridge. startUp() must follow construction; it
 * initializes storage and crypto before the stores load, then starts the watch loop and trims the
 * batch journal.
 */
#include "core/app/instance.h"

#include "core/runtime/cancellation.h"
#include "core/runtime/console.h"

namespace tarnel {

namespace {
// The page may leave `online` out or send something else; either means online.
bool onlineFrom(const Json& hello) {
  auto it = hello.find("online");
  // The end test comes first because the iterator may not be read there. Only a JSON false gives
  // offline: 0 and null are not booleans, so both yield true.
  return it == hello.end() || !it->is_boolean() || it->get<bool>();
}
}  // namespace

Instance::Instance(AppContext& context_, const Json& hello)
    : context(context_),
      fingerprint(hello.value("fingerprint", Json::object())),
      online(onlineFrom(hello)),
      crypto(std::make_unique<CryptoService>(context.executor, context.keyring)),
      storage(std::make_unique<StorageService>(context.config.dataDir, *crypto,
                                               RecordShapes::declared())),
      debug(std::make_unique<DebugService>(context.clock)),
      batch(std::make_unique<BatchService>(*storage, context.clock)),
      xrpc(std::make_unique<XrpcClient>(context.http, context.config.blueskyUrl)),
      bluesky(std::make_unique<BlueskyService>(*xrpc, *storage, *debug)),
      auth(std::make_unique<AuthStore>(*bluesky, *xrpc)),
      ollama(std::make_unique<OllamaService>(context.http, *storage, context.config.ollama)),
      settings(std::make_unique<SettingsStore>(*storage, *ollama)),
      history(
          std::make_unique<HistoryStore>(*storage, context.clock, ask(), context.sessionStorage)),
      people(std::make_unique<PeopleStore>(*storage, *ollama, *settings, *batch, context.clock,
                                           ask(), context.config.blueskyAppUrl)),
      search(std::make_unique<SearchStore>(SearchStore::Services{
          .executor = context.executor,
          .clock = context.clock,
          .http = context.http,
          .bluesky = *bluesky,
          .auth = *auth,
          .ollama = *ollama,
          .settings = *settings,
          .batch = *batch,
          .sessionStorage = context.sessionStorage,
          .addRunToHistory =
              [this](std::string keywords, std::string contextText, Json run) {
                // The callbacks capture this and look the store up when called. That holds because
                // search is torn down before history and people.
                return history->addRunToHistory(std::move(keywords), std::move(contextText),
                                                std::move(run));
              },
          .upsertPeople =
              [this](std::vector<Json> profiles) {
                return people->upsertPeople(std::move(profiles));
              },
          .proxyUrl = context.config.proxyUrl,
          .blueskyAppUrl = context.config.blueskyAppUrl,
          .userWorkStarts =
              [this] {
                // watch is built after search, so it is reached through the member at call time
                // and tested, not passed in as a reference like the others.
                if (watch) watch->yieldToUser();
              }})),
      watch(std::make_unique<WatchStore>(
          WatchStore::Services{.clock = context.clock,
                               .auth = *auth,
                               .ollama = *ollama,
                               .settings = *settings,
                               .bluesky = *bluesky,
                               .batch = *batch,
                               .history = *history,
                               .userBusy = [this] { return search->busy() || people->busy(); },
                               .upsertPeople =
                                   [this](std::vector<Json> profiles) {
                                     return people->upsertPeople(std::move(profiles));
                                   },
                               .notify = context.config.notify})) {
  // Both calls come before startUp() initializes crypto: the fingerprint is in place by then, and
  // a session key announced during that step reaches auth before restoreLogin() runs.
  crypto->setFingerprint(fingerprint);
  crypto->onSessionKeyChanged([this](SessionKey key) { auth->setSessionKey(key); });
}

Instance::~Instance() = default;

ConfirmFunction Instance::ask() {
  // Called from the initializer list while later members do not exist yet. That works because the
  // closure touches only context, which is bound first, and only when a question is asked. It must
  // not outlive the Instance.
  return [this](std::string text) { return context.bridge.confirm(std::move(text)); };
}

std::vector<Store*> Instance::stores() {
  // The pointers are borrowed: they hold only as long as this Instance lives.
  return {auth.get(),   settings.get(), ollama.get(), history.get(),
          people.get(), search.get(),   watch.get()};
}

Task<void> Instance::startUp() {
  // A mobile host would offer its application and network objects (back key, pause, resume,
  // network status) for listeners; neither the desktop nor the browser host has them.
  console::log("Host plug-ins not available (plain web view): continuing without host events");
  console::log("Initializing app...");
  // One try spans the whole sequence, so the first step that throws skips the rest: if
  // loadHistory() fails, people are not loaded and the watch loop does not start. The failure is
  // logged and startUp() returns normally.
  try {
    co_await storage->initialize();
    co_await crypto->initialize();
    co_await settings->initSettings();
    // A false result skips only the log line; history and people load either way.
    if (co_await auth->restoreLogin())
      console::log("Session restored:", auth->state().session.value("handle", ""));
    co_await history->loadHistory();
    co_await people->loadPeople();
    if (auto paused = co_await batch->getPausedBatch())
      console::log("Found paused batch operation:", paused->value("batchId", ""));
    // Loops stopped, or cut off by a crash or a closed window, are offered on their pages.
    co_await search->loadPausedBatch();
    co_await people->loadPausedBatch();
    console::log("App initialized successfully");
    // Spawned instead of awaited, so startUp() can go on to compacting without waiting for the
    // watch loop to end.
    context.bridge.spawn([this]() -> Task<void> { co_await watch->watch(); });
    // Ended batches beyond the newest ones go, so the journal stays small. After the start-up:
    // the first time over a long journal this takes a while (it reads what it deletes).
    if (const auto removed = co_await batch->compact())
      console::log("Compacted the batch journal:", std::to_string(removed) + " ended batches");
  } catch (const std::exception& e) {
    // A cancellation lands in this handler too. Passing it on lets the caller see it, where
    // falling through would log it as a failed start.
    rethrowIfCancelled();  // the page reloaded
    console::error("Failed to initialize app:", e.what());
  }
}

}  // namespace tarnel
