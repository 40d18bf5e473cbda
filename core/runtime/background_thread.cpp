#include "core/runtime/background_thread.h"

namespace tarnel {

BackgroundThread::~BackgroundThread() {
  *alive_ = false;
  if (!pool_) return;
  pool_->stop();  // queued jobs are dropped; the one under way finishes
  pool_->join();
}

asio::thread_pool& BackgroundThread::pool() {
  if (!pool_) pool_ = std::make_unique<asio::thread_pool>(1);
  return *pool_;
}

}  // namespace tarnel
