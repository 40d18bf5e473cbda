#include "core/app/app.h"

#include "core/storage/storage_service.h"

namespace tarnel {

App::App(asio::any_io_executor executor, Clock& clock, HttpClient& http, CoreConfig config,
         Bridge::Send send)
    : bridge_(executor, std::move(send)),
      keyring_(config.keyring ? std::make_unique<KeyringThread>(config.keyring) : nullptr),
      context_{executor, clock, http, std::move(config), bridge_, sessionStorage_, keyring_.get()} {
  bridge_.onHello = [this](const Json& hello) { start(hello); };
}

App::~App() { shutdown(); }

void App::receive(const std::string& text) { bridge_.receive(text); }

void App::showGroup(const std::string& groupId) {
  if (instance_ && instance_->watch) instance_->watch->showGroup(groupId);
}

void App::shutdown() {
  // A keyring call waiting on the user (an unlock prompt) must not hold up the end.
  if (keyring_) keyring_->close();
  // Nor may upkeep of the journal: closing the window mid-compaction would otherwise wait for
  // it, or outlast the loop the storage thread reports back to.
  if (instance_ && instance_->storage) instance_->storage->stopUpkeep();
  bridge_.detach();
}

void App::start(const Json& hello) {
  // The bridge keeps the old instance alive until its cancelled work has unwound.
  std::weak_ptr<Instance> previous = instance_;
  instance_ = std::make_shared<Instance>(context_, hello);
  bridge_.attach(instance_->stores(), instance_);
  bridge_.spawn([this, previous, instance = instance_.get()]() -> Task<void> {
    // Two connections of one process to the database file, one closing while the other
    // opens, have left it unreadable ("disk I/O error"): the new instance opens storage once
    // the old one is gone, which its cancelled work allows within a few turns of the loop.
    for (int look = 0; look < kOldInstanceLooks && !previous.expired(); ++look)
      co_await context_.clock.sleep(kOldInstanceLookEvery);
    co_await instance->startUp();
  });
}

}  // namespace tarnel
