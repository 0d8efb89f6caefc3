// The task runtime: a pool of worker threads that runs promise bodies.
#pragma once

#include <cstddef>

#include "napi/fault.h"
#include "napi/unique_function.h"

namespace napi::runtime {

// One body. `run` executes on a worker with in_promise_body() true; when it faults, the worker
// catches the Fault and calls `on_fault` with it (still on the worker).
struct Job {
  UniqueFunction<void()> run{};
  UniqueFunction<void(const Fault&)> on_fault{};
};

// Worker count: NAPI_RUNTIME_WORKERS when it holds a positive number, else one per CPU.
std::size_t default_worker_count();

// Starts the pool unless one is running. Workers are named "napi-worker-<n>" (n from 1).
// Returns false when a pool was already running.
bool start(std::size_t workers = default_worker_count());

bool running();

// Stops the pool without waiting: queued jobs are dropped (destroyed unrun), running jobs finish
// on their now detached threads. A later start() makes a new pool.
void shutdown();

// Queues a job; false (and the job destroyed) when no pool is running.
bool submit(Job job);

}  // namespace napi::runtime
