// The platform task in progress (a disk export or a disk restore that this
// run started) and what a shutdown does about it: the platform may still
// write or read a file in the shared directory, which the clean-up must not
// remove under it, and the shutdown must still end within its grace.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "common/logger/log_stream.h"
#include "common/utils/line_text.h"
#include "didaror_urorad/curlapi/curl_api.h"
#include "didaror_urorad/export_files.h"
#include "didaror_urorad/module_didaror_urorad.h"
#include "module_framework/signal_handler.h"

namespace {

const char* const kFinishPendingTask = "void QvModuleDidarorUrorad::finish_pending_task()";

using SteadyClock = std::chrono::steady_clock;

// Holds SIGINT, SIGTERM and SIGTSTP off the calling thread while a request
// runs, for at most `most`: poll() (the request's progress hook) lets them in
// once that time has passed, and notes a shutdown signal that is waiting, so
// that the shutdown's grace counts from the signal rather than from the end
// of the hold. A pause waits with them, so that it never holds a cancel off:
// when both wait, the shutdown signal, the lower one, comes in first. The
// previous mask comes back at the end.
class bounded_signal_hold {
 public:
  explicit bounded_signal_hold(SteadyClock::duration most) : until_(SteadyClock::now() + most) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGTSTP);
    active_ = pthread_sigmask(SIG_BLOCK, &held, &previous_) == 0;
  }
  ~bounded_signal_hold() { release(); }
  bounded_signal_hold(const bounded_signal_hold&) = delete;
  bounded_signal_hold& operator=(const bounded_signal_hold&) = delete;

  void poll() {
    if (!active_) return;
    sigset_t pending;
    if (sigpending(&pending) == 0 &&
        (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
      QvModuleSignalHandler::note_shutdown_signal();
    }
    if (SteadyClock::now() >= until_) release();
  }

  void release() {
    if (!active_) return;
    active_ = false;
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  SteadyClock::time_point until_;
  sigset_t previous_;
  bool active_ = false;
};

const char* task_kind_text(QvModuleDidarorUrorad::task_in_progress::kind what) {
  return what == QvModuleDidarorUrorad::task_in_progress::kind::disk_export ? "export"
                                                                              : "restore";
}

// What the shutdown says of an export it did not see end: the task and the
// file it may still write.
void log_export_still_running(const QvModuleDidarorUrorad::task_in_progress& pending) {
  if (pending.what != QvModuleDidarorUrorad::task_in_progress::kind::disk_export) return;
  QvLogStream(QvLogLvl::Error) << kFinishPendingTask << ": the export task "
                               << qv_utils_common::one_line(pending.task)
                               << " is still running; the platform may still write " << pending.file
                               << "\n";
}

// Whole seconds from now until `end`, rounded down, never negative.
long long whole_seconds_until(SteadyClock::time_point now, SteadyClock::time_point end) {
  return end <= now ? 0 : std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
}

}  // namespace

void QvModuleDidarorUrorad::set_platform_task(task_in_progress task) {
  export_files::disk_files_guard guard;
  platform_task = std::move(task);
}

std::string QvModuleDidarorUrorad::task_id_of(const std::string& answer) {
  // The platform answers with the task's id as a JSON string; an id without
  // its quotes is taken as well.
  std::string task_id = answer;
  std::erase(task_id, '"');
  return task_id;
}

void QvModuleDidarorUrorad::set_platform_task_id(const std::string& task_id) {
  export_files::disk_files_guard guard;
  // No id (the empty answer of a refused request): no task was started.
  if (task_id.empty()) {
    platform_task = task_in_progress{};
    return;
  }
  platform_task.task = task_id;
}

void QvModuleDidarorUrorad::forget_platform_task() {
  export_files::disk_files_guard guard;
  platform_task = task_in_progress{};
}

std::string QvModuleDidarorUrorad::start_platform_task(
    CurlAPI& api, task_in_progress task, const std::function<std::string()>& request) {
  // The hold comes first: a shutdown finds either no task, or the task with
  // its request sent and, once it is answered, its id.
  bounded_signal_hold hold{std::chrono::seconds(QvModuleSignalHandler::shutdown_grace_seconds())};
  set_platform_task(std::move(task));
  api.SetProgressHook([&hold] { hold.poll(); });
  const std::string task_id = task_id_of(request());
  api.SetProgressHook(nullptr);
  // Only a refusal says that no task was started. Any other answer without
  // a task id (none at all, a 5xx of a gateway, a 200 without an id) may
  // follow a task that the platform started: it stays in progress, with no
  // id to ask about.
  if (!task_id.empty() || api.LastRequestRefused()) set_platform_task_id(task_id);
  return task_id;
}

SteadyClock::time_point QvModuleDidarorUrorad::shutdown_grace_end() const {
  // On this module's clock: the grace less what has passed since the signal.
  const auto since = QvModuleSignalHandler::since_shutdown_signal();
  return clock_() + std::chrono::seconds(QvModuleSignalHandler::shutdown_grace_seconds()) - since;
}

std::chrono::milliseconds QvModuleDidarorUrorad::shutdown_request_time() const {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(shutdown_grace_end() - clock_());
  return std::max<std::chrono::milliseconds>(left,
                                             std::chrono::seconds(kShutdownRequestFloorSeconds));
}

void QvModuleDidarorUrorad::handle_shutdown_signal() {
  // The images placed for the platform's disk restores belong to this run
  // only; nothing else would remove them once the process has ended. The
  // clean-up awaits the restore in progress first, and keeps its image while
  // it may still run.
  if (options_.mode == QvModuleMode::Restore || options_.mode == QvModuleMode::ApplyReplica) {
    clean_up_after_deployment();
  } else {
    finish_pending_task();
  }
  QvModuleUniversal::handle_shutdown_signal();
}

bool QvModuleDidarorUrorad::release_resource_after_backup() {
  const bool released = clean_after_backup() == 0;
  // A release that could not log in keeps the files for a later call; a
  // shutdown has none, and the listed exports are finished files of this run.
  if (!released && shutdown_requested.load()) delete_disks_files_from_shared_dir();
  return released;
}

void QvModuleDidarorUrorad::finish_pending_task() {
  task_in_progress pending;
  {
    export_files::disk_files_guard guard;
    pending = platform_task;
  }
  if (pending.what == task_in_progress::kind::none) return;
  const bool is_export = pending.what == task_in_progress::kind::disk_export;
  if (pending.task.empty()) {
    // The platform may have taken the task on without its answer (a task id
    // or a refusal) reaching us. The image of a restore stays
    // (clean_up_after_deployment says so).
    if (!is_export) return;
    QvLogStream(QvLogLvl::Error) << kFinishPendingTask << ": the request that starts the export of "
                                 << pending.file
                                 << " was answered with neither a task nor a refusal; an export "
                                    "may appear in "
                                 << conf.local_backup_path << "\n";
    return;
  }

  const char* kind = task_kind_text(pending.what);
  const SteadyClock::time_point end = std::min(shutdown_grace_end(), pending.deadline);
  if (end <= clock_()) return log_export_still_running(pending);
  QvLogStream(QvLogLvl::Info) << kFinishPendingTask << ": waiting at most "
                              << whole_seconds_until(clock_(), end) << " seconds for the " << kind
                              << " task " << qv_utils_common::one_line(pending.task)
                              << " to end. File: " << pending.file << "\n";

  std::shared_ptr<CurlAPI> api;
  // Each request gets the time left when it starts, never more.
  const auto time_left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_());
  };
  for (;;) {
    if (time_left().count() <= 0) break;
    try {
      if (!api) {
        auto client = std::make_shared<CurlAPI>(conf);
        client->LimitRequestTime(time_left());
        if (login_to_de(client) == 0) api = client;
      }
      if (api && time_left().count() > 0) {
        api->LimitRequestTime(time_left());
        const export_files::task_answer status =
            export_files::read_task_answer(api->GetTaskStatus(pending.task), is_export);
        if (status.completed) {
          if (is_export && !status.failed) {
            const boost::json::object record = parse_DE_disk_as_json(status.backup_path);
            const std::string path = parse_json_disk_as_local_backup_path(record);
            if (!record.empty() &&
                !export_files::is_export_of(record, pending.vm_id, pending.disk_id)) {
              // Another VM's or disk's file is not this run's to remove.
              QvLogStream(QvLogLvl::Error)
                  << kFinishPendingTask << ": the export task " << qv_utils_common::one_line(pending.task)
                  << " names another file than an export of disk " << pending.disk_id
                  << " of VM " << pending.vm_id << ", which is not removed: " << path << "\n";
            } else {
              export_files::disk_files_guard guard;
              if (!path.empty()) local_disk_files.push_back(path);
            }
          }
          forget_platform_task();
          return;
        }
      }
    } catch (const std::exception& e) {
      // A status that did not come (the platform slow or gone, an answer cut
      // short by the grace) tells nothing: the task may still run.
      QvLogStream(QvLogLvl::Warning) << kFinishPendingTask << ": no status of task "
                                     << qv_utils_common::one_line(pending.task) << ": " << e.what() << "\n";
    }
    const long long wait = std::min<long long>(is_export ? kPollSeconds : kRestorePollSeconds,
                                               whole_seconds_until(clock_(), end));
    if (wait <= 0) break;
    sleeper_(std::chrono::seconds(wait));
  }

  log_export_still_running(pending);
}
