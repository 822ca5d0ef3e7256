// Keeps the handled signals away while the module changes its list of disk
// files on the shared storage (`local_disk_files`).
//
// The shutdown work runs on the signal thread while the main flow is held
// inside a signal handler, and it reads that list to remove the files. While
// a DiskFilesGuard lives, SIGINT, SIGTERM, SIGSEGV, SIGTSTP and SIGCONT are
// blocked in the calling thread (pthread_sigmask); a signal that arrives
// meanwhile stays pending and is handled as soon as the guard goes, when the
// list is whole again. Keep the guarded section short: a list change only,
// no file-system work and no request.
//
// Thread-safety: acts on the calling thread's signal mask only; make and drop
// it on the same thread (the main thread).
#pragma once

#include <pthread.h>
#include <signal.h>

class DiskFilesGuard {
 public:
  DiskFilesGuard() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT}) sigaddset(&block, sig);
    active_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }
  ~DiskFilesGuard() {
    if (active_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  DiskFilesGuard(const DiskFilesGuard&) = delete;
  DiskFilesGuard& operator=(const DiskFilesGuard&) = delete;

 private:
  sigset_t previous_;
  bool active_ = false;
};
