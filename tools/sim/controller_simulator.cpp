/*
 * Runs a SimLoop on one I/O thread and lets other threads act on it through a task queue guarded
 * by mu_. Start checks the configuration, makes the eventfd the loop is built with, starts Run on
 * the new thread, then opens the loop through Call on that thread. Call queues a packaged_task,
 * writes to the eventfd and waits for its result. After each RunOnce the thread drains the queue,
 * and Publish copies address, ports, system id and statistics into the snapshot that the plain
 * accessors read. Stop sets stopping_, wakes and joins the thread, and clears the snapshot.
 */
#include "tools/sim/controller_simulator.h"

#include <sys/eventfd.h>
#include <unistd.h>

HRESULT ControllerSimulator::Start(const SimConfig& config, std::string* error) {
  std::string why;
  HRESULT hr = S_OK;
  // A joinable thread means Start already ran and Stop has not; the running simulator is left as
  // it is.
  if (thread_.joinable()) {
    why = "the simulator is running";
    hr = E_UNEXPECTED;
  } else if (why = CheckConfig(config); !why.empty()) {
    hr = E_INVALIDARG;
  } else if (wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); wakeFd_ < 0) {
    why = "eventfd failed";
    hr = E_FAIL;
  }
  if (SUCCEEDED(hr)) {
    loop_ = std::make_unique<SimLoop>(config, wakeFd_);
    stopping_ = false;
    thread_ = std::thread(&ControllerSimulator::Run, this);
    // Opened on the I/O thread: the FTP server child is tied to the thread that
    // starts it and must live as long as the simulator.
    hr = Call<HRESULT>([&why](SimLoop& loop) { return loop.Open(&why); }, E_UNEXPECTED);
    // Stop joins the thread, which ends once its queue is empty, and clears the snapshot; hr and
    // why keep Open's failure.
    if (FAILED(hr)) Stop();
  }
  if (error) *error = why;
  return hr;
}

void ControllerSimulator::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  // Closed only after the join, so the I/O thread and its SimLoop are gone before the descriptor
  // is.
  close(wakeFd_);
  wakeFd_ = -1;
  std::lock_guard<std::mutex> lock(mu_);
  snapshot_ = Snapshot{};
}

void ControllerSimulator::Run() {
  // This first snapshot comes before Open; Start's Call publishes again once Open has run.
  Publish();
  do {
    loop_->RunOnce();
  } while (RunTasks());
  // The loop is destroyed on this thread, the same one that opened it.
  loop_.reset();
}

bool ControllerSimulator::RunTasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The lock is released before each task runs, because Call's tasks take mu_ again in
      // Publish.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  // Published after every round even when no task ran, so WaitStats sees the statistics move.
  Publish();
  std::lock_guard<std::mutex> lock(mu_);
  // A task queued just before the stop still runs: its caller is waiting for it.
  return !stopping_ || !tasks_.empty();
}

void ControllerSimulator::Publish() {
  Snapshot now{loop_->Address(), loop_->Port(), loop_->FtpPort(), loop_->SystemId(), loop_->Stats()};
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot_ = std::move(now);
  }
  published_.notify_all();
}

void ControllerSimulator::Wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
}

template <typename R>
R ControllerSimulator::Call(std::function<R(SimLoop&)> f, R stopped) {
  // Published before the caller learns the result, so that what it reads next
  // (ports, statistics) already shows the effect.
  std::packaged_task<R()> task([this, &f] {
    R result = f(*loop_);
    Publish();
    return result;
  });
  std::future<R> result = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked under the same lock Stop sets stopping_ under, so no task is queued after RunTasks
    // has seen the stop with an empty queue and ended the thread.
    if (!thread_.joinable() || stopping_) return stopped;
    // std::function needs a copyable target and packaged_task is move-only, so the queue holds a
    // lambda that refers to it.
    tasks_.emplace_back([&task] { task(); });
  }
  Wake();
  return result.get();
}

std::string ControllerSimulator::Address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_.address;
}

USHORT ControllerSimulator::Port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_.port;
}

USHORT ControllerSimulator::FtpPort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_.ftpPort;
}

std::string ControllerSimulator::SystemId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return snapshot_.systemId;
}

SimStats ControllerSimulator::Stats() {
  return Call<SimStats>([](SimLoop& loop) { return loop.Stats(); }, SimStats{});
}

bool ControllerSimulator::WaitStats(const std::function<bool(const SimStats&)>& done, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested on each Publish, so the statistics are only as fresh as the I/O
  // thread's last round.
  return published_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(snapshot_.stats); });
}

HRESULT ControllerSimulator::SetValue(const ItemKey& key, std::string value) {
  return Call<HRESULT>([&](SimLoop& loop) { return loop.SetValue(key, std::move(value)); }, E_UNEXPECTED);
}

HRESULT ControllerSimulator::PushEvents(const std::vector<ItemKey>& keys, int rounds, int itemsPerBuffer) {
  return Call<HRESULT>([&](SimLoop& loop) { return loop.PushEvents(keys, rounds, itemsPerBuffer); }, E_UNEXPECTED);
}

std::optional<std::string> ControllerSimulator::Value(const ItemKey& key) {
  return Call<std::optional<std::string>>([&](SimLoop& loop) { return loop.Value(key); }, std::nullopt);
}

std::vector<ULONG> ControllerSimulator::OpenSlots() {
  return Call<std::vector<ULONG>>([](SimLoop& loop) { return loop.OpenSlots(); }, {});
}

HRESULT ControllerSimulator::DropLinks() {
  // The comma operator yields S_OK once DropLinks has run.
  return Call<HRESULT>([](SimLoop& loop) { return loop.DropLinks(), S_OK; }, E_UNEXPECTED);
}

HRESULT ControllerSimulator::SetAnswering(bool answering) {
  return Call<HRESULT>([answering](SimLoop& loop) { return loop.SetAnswering(answering), S_OK; }, E_UNEXPECTED);
}

HRESULT ControllerSimulator::SetRefusing(bool refusing) {
  return Call<HRESULT>([refusing](SimLoop& loop) { return loop.SetRefusing(refusing), S_OK; }, E_UNEXPECTED);
}

HRESULT ControllerSimulator::Restart(const std::string& systemId) {
  return Call<HRESULT>([&](SimLoop& loop) { return loop.Restart(systemId); }, E_UNEXPECTED);
}

HRESULT ControllerSimulator::MoveTo(const std::string& address, std::string* error) {
  std::string why;
  const HRESULT hr = Call<HRESULT>([&](SimLoop& loop) { return loop.MoveTo(address, &why); }, E_UNEXPECTED);
  if (error) *error = why;
  return hr;
}

HRESULT ControllerSimulator::SendMalformedFrame() {
  return Call<HRESULT>([](SimLoop& loop) { return loop.SendMalformedFrame(), S_OK; }, E_UNEXPECTED);
}
