// Metrics in Prometheus' text exposition format, kept by hand: counters,
// gauges and histograms with labels, values read when scraped, and one
// process-wide registry that the HTTP server's /metrics page writes out.
//
// Values are meant to be updated at the end of a piece of work (a pass, a
// query), not on a hot path: every update takes its family's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace kelvra::metrics {

// The values of a family's labels, in the order of its label names.
using LabelValues = std::vector<std::string>;

enum class Type { kCounter, kGauge, kHistogram };

// One metric name with its help, its label names and one series per set of
// label values. Counter, Gauge and Histogram are the typed faces of it.
class Family {
 public:
  Family(std::string name, std::string help, Type type, std::vector<std::string> labelNames,
         std::vector<double> buckets = {});
  const std::string& name() const { return name_; }
  Type type() const { return type_; }
  // Appends the family in the text format: HELP, TYPE and its series in
  // label order. A family without labels always shows its one series.
  void Write(std::string& out) const EXCLUDES(mu_);
  // Drops the series of `labels`, so the page no longer lists it.
  void Remove(const LabelValues& labels) EXCLUDES(mu_);
  // The label values of every series, in label order.
  std::vector<LabelValues> AllLabels() const EXCLUDES(mu_);

 protected:
  struct Series {
    double value = 0;              // counter and gauge
    std::vector<uint64_t> counts;  // histogram: observations per bucket (not cumulative)
    double sum = 0;
    uint64_t count = 0;
  };
  // The series of `labels`, made on first use; `mu_` must be held.
  // Aborts when `labels` does not match the label names in number.
  Series& series(const LabelValues& labels) REQUIRES(mu_);

  mutable base::Mutex mu_;
  const std::vector<double> buckets_;  // upper bounds, ascending; +Inf is implied

 private:
  const std::string name_, help_;
  const Type type_;
  const std::vector<std::string> labelNames_;
  std::map<LabelValues, Series> series_ GUARDED_BY(mu_);
};

class Counter : public Family {
 public:
  using Family::Family;
  void Inc(const LabelValues& labels = {}, double by = 1) EXCLUDES(mu_);
};

class Gauge : public Family {
 public:
  using Family::Family;
  void Set(const LabelValues& labels, double value) EXCLUDES(mu_);
  void Set(double value) { Set({}, value); }
};

class Histogram : public Family {
 public:
  using Family::Family;
  void Observe(const LabelValues& labels, double value) EXCLUDES(mu_);
};

// Bucket bounds for durations in seconds, from 5 ms to 30 s.
std::vector<double> DurationBuckets();

class Registry {
 public:
  // Each returns the family registered under `name`, making it on first use,
  // so that a component can name its metrics where it updates them. A name
  // registered before with another type is a programming error (it aborts).
  Counter& NewCounter(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  Gauge& NewGauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  Histogram& NewHistogram(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                          std::vector<double> buckets = DurationBuckets()) EXCLUDES(mu_);
  // A value without labels read by `read` at every scrape (counter or gauge).
  void NewCollected(const std::string& name, const std::string& help, Type type, std::function<double()> read)
      EXCLUDES(mu_);

  // Every family, in name order, in the text format.
  std::string Expose() const EXCLUDES(mu_);

 private:
  struct Collected {
    std::string help;
    Type type;
    std::function<double()> read;
  };
  template <typename F>
  F& family(const std::string& name, Type type, const std::function<std::unique_ptr<F>()>& make) EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  std::map<std::string, Collected> collected_ GUARDED_BY(mu_);
};

// The registry of the process.
Registry& Default();

// Adds the process_* metrics (CPU seconds, resident and virtual memory, start
// time, open and maximum file descriptors), read from /proc at every scrape.
void RegisterProcessMetrics(Registry& registry);

// The content type of the text format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelvra::metrics
