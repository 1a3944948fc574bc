// Decoding and encoding of assignment values of 1, 100 and 10,000 project
// records, in bytes of value per second. Decoding also reports what it
// allocates, per byte of the value (counted by the operator new below).
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "entity/codec.h"

namespace {

std::atomic<size_t> allocated_bytes{0};

}  // namespace

// GCC flags free() on memory from an operator new, not knowing that this
// operator new is the one that took it from malloc().
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace kelvra::entity {
namespace {

// A project as the platform's project service describes one: ObjectId-like
// ids, a Chinese name, three collections, two translations, and the owning
// user (with its secrets) on every tenth project.
ProjectSchema realisticProject(int i) {
  ProjectSchema p;
  p.ID = fmt::format("6408a3c5e4b0{:012x}", 7919 * i + 1);
  p.Name = fmt::format("智慧园区项目 {:04d}", i);
  p.Status = i % 7 != 0;
  p.CreateTime = fmt::format("2023-03-{:02d} 10:{:02d}:{:02d}", 1 + i % 28, i % 60, (i * 7) % 60);
  p.Url = fmt::format("https://iot.kelvra.example/projects/{}", p.ID);
  p.Collections = {fmt::format("device_{}", p.ID), fmt::format("alarm_{}", p.ID),
                   fmt::format("report_{}", p.ID)};
  p.I18nProp = {{"en", fmt::format("Smart park project {:04d}", i)}, {"zh-CN", p.Name}};
  if (i % 10 == 0) {
    auto user = std::make_shared<SpmUserSchema>();
    user->ID = fmt::format("5f1c2b3a4d5e{:012x}", 104729 * i + 3);
    user->Name = fmt::format("operator{:04d}", i);
    user->Password = "$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy";
    user->AK = "AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE";
    user->SK = "Gu5t9xGARNpq86cd98joQYCN3EXAMPLEKEY12345";
    user->Type = 1;
    user->Telephone = "13800138000";
    user->CreateTime = "2022-11-20 08:00:00";
    user->Status = true;
    user->Privileges = {1, 2, 3, 8};
    p.User = std::move(user);
  }
  return p;
}

std::string realisticValue(int count) {
  std::vector<ProjectSchema> projects;
  for (int i = 0; i < count; ++i) projects.push_back(realisticProject(i));
  return *EncodeProjects(projects);
}

void BM_DecodeProjects(benchmark::State& state) {
  const std::string raw = realisticValue(static_cast<int>(state.range(0)));
  benchmark::DoNotOptimize(DecodeProjects(raw));  // warms the thread's parser
  size_t before = allocated_bytes.load();
  for (auto _ : state) {
    auto projects = DecodeProjects(raw);
    if (!projects) state.SkipWithError(projects.error().text().c_str());
    benchmark::DoNotOptimize(projects);
  }
  double per_value = static_cast<double>(allocated_bytes.load() - before) /
                     static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  state.counters["value_bytes"] = static_cast<double>(raw.size());
  state.counters["alloc_per_value_byte"] = per_value / static_cast<double>(raw.size());
}
BENCHMARK(BM_DecodeProjects)->Arg(1)->Arg(100)->Arg(10000);

// The same values checked as strictly, their IDs alone kept.
void BM_DecodeProjectIds(benchmark::State& state) {
  const std::string raw = realisticValue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto ids = DecodeProjectIds(raw);
    if (!ids) state.SkipWithError(ids.error().text().c_str());
    benchmark::DoNotOptimize(ids);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DecodeProjectIds)->Arg(1)->Arg(100)->Arg(10000);

void BM_EncodeProjects(benchmark::State& state) {
  auto projects = *DecodeProjects(realisticValue(static_cast<int>(state.range(0))));
  size_t size = 0;
  for (auto _ : state) {
    auto raw = EncodeProjects(projects);
    size = raw->size();
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["value_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeProjects)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
}  // namespace kelvra::entity

BENCHMARK_MAIN();
