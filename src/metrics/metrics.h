// Metrics in Prometheus' text exposition format: counters, gauges and
// histograms with labels, values read when scraped, and one process-wide
// registry that the HTTP server's /metrics page writes out.
//
// prometheus-cpp keeps the series and writes the page; this facade gives
// each family its label names in order, so callers pass label values alone,
// and turns the library's refusals (an invalid name, a name taken by another
// type) into aborts: they are programming errors, and no exception leaves
// this component.
//
// Values are meant to be updated at the end of a piece of work (a pass, a
// query), not on a hot path: every update takes its family's lock.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace prometheus {
class Collectable;
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace kelvra::metrics {

// The values of a family's labels, in the order of its label names.
using LabelValues = std::vector<std::string>;

enum class Type { kCounter, kGauge, kHistogram };

// One metric name with its label names and one series per set of label
// values. Counter, Gauge and Histogram are the typed faces of it.
class Family {
 public:
  virtual ~Family() = default;
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  const std::string& name() const { return name_; }
  Type type() const { return type_; }
  // Drops the series of `labels`, so the page no longer lists it.
  void Remove(const LabelValues& labels) EXCLUDES(mu_);
  // The label values of every series, in label order, sorted.
  std::vector<LabelValues> AllLabels() const;

 protected:
  Family(std::string name, Type type, std::vector<std::string> labelNames, const prometheus::Collectable& library);
  // The library's labels of `values`. Aborts when `values` does not match the
  // label names in number: the library takes any label set.
  std::map<std::string, std::string> labelsOf(const LabelValues& values) const;

  // Orders updates against Remove: the library destroys a removed series,
  // which an update holds while it changes it.
  mutable base::Mutex mu_;

 private:
  virtual void removeSeries(const std::map<std::string, std::string>& labels) REQUIRES(mu_) = 0;

  const std::string name_;
  const Type type_;
  const std::vector<std::string> labelNames_;
  const prometheus::Collectable& collectable_;  // the library's family, for AllLabels
};

class Counter : public Family {
 public:
  Counter(std::string name, std::vector<std::string> labelNames, prometheus::Family<prometheus::Counter>& library);
  // `by` must not be negative (the library ignores a negative step).
  void Inc(const LabelValues& labels = {}, double by = 1) EXCLUDES(mu_);

 private:
  void removeSeries(const std::map<std::string, std::string>& labels) override REQUIRES(mu_);
  prometheus::Family<prometheus::Counter>& family_;
};

class Gauge : public Family {
 public:
  Gauge(std::string name, std::vector<std::string> labelNames, prometheus::Family<prometheus::Gauge>& library);
  void Set(const LabelValues& labels, double value) EXCLUDES(mu_);
  void Set(double value) { Set({}, value); }

 private:
  void removeSeries(const std::map<std::string, std::string>& labels) override REQUIRES(mu_);
  prometheus::Family<prometheus::Gauge>& family_;
};

class Histogram : public Family {
 public:
  Histogram(std::string name, std::vector<std::string> labelNames, std::vector<double> buckets,
            prometheus::Family<prometheus::Histogram>& library);
  void Observe(const LabelValues& labels, double value) EXCLUDES(mu_);

 private:
  void removeSeries(const std::map<std::string, std::string>& labels) override REQUIRES(mu_);
  const std::vector<double> buckets_;  // upper bounds, ascending; +Inf is implied
  prometheus::Family<prometheus::Histogram>& family_;
};

// Bucket bounds for durations in seconds, from 5 ms to 30 s.
std::vector<double> DurationBuckets();

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each returns the family registered under `name`, making it on first use,
  // so that a component can name its metrics where it updates them. A name
  // registered before with another type is a programming error (it aborts),
  // and so is a name or label name that Prometheus does not allow. A family
  // without labels shows its one series (0) from the start.
  Counter& NewCounter(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  Gauge& NewGauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {})
      EXCLUDES(mu_);
  Histogram& NewHistogram(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                          std::vector<double> buckets = DurationBuckets()) EXCLUDES(mu_);
  // A value without labels read by `read` at every scrape (counter or gauge).
  void NewCollected(const std::string& name, const std::string& help, Type type, std::function<double()> read)
      EXCLUDES(mu_);

  // Every family in the text format, in name order, each family's series in
  // the order of their labels.
  std::string Expose() const EXCLUDES(mu_);

 private:
  struct Collected {
    std::string help;
    Type type;
    std::function<double()> read;
  };
  template <typename F, typename Make>
  F& family(const std::string& name, Type type, const Make& make) EXCLUDES(mu_);

  const std::unique_ptr<prometheus::Registry> library_;
  mutable base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
  std::map<std::string, Collected> collected_ GUARDED_BY(mu_);
};

// The registry of the process.
Registry& Default();

// Adds the process_* metrics (CPU seconds, resident and virtual memory, start
// time, open and maximum file descriptors), read from /proc at every scrape.
void RegisterProcessMetrics(Registry& registry);

// The user and system CPU time process `pid` has spent so far, in seconds (0
// when it cannot be read).
double ProcessCpuSeconds(pid_t pid);

// The content type of the text format.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kelvra::metrics
