/*
 * Wraps the Prometheus client library: a Registry hands out counters, gauges and histograms by
 * name, and Expose renders them as one text page. An update turns its label values into the
 * library's name-to-value map, then finds or creates the series and changes it under the family's
 * mutex. Values read only at the scrape are kept apart as callbacks and joined to the library's
 * families in Expose. Misuse such as a wrong label count or a type clash goes to refuse, which
 * ends the process, so callers get no error to handle.
 */
#include "metrics/metrics.h"

#include <prometheus/check_names.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kelvra::metrics {

namespace {

// Being noreturn, it lets callers such as the catch block in registerWith end without a return
// value.
[[noreturn]] void refuse(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "metric %s %s\n", name.c_str(), why.c_str());
  std::abort();
}

// The library writes HELP as given; the text format wants a backslash and a
// line end escaped there, or the page breaks at the line end.
std::string escapeHelp(const std::string& help) {
  // Both replacements happen in one pass, so the backslash written for a line end is not doubled
  // by the other rule.
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Registers a family with the library; its refusals (a name Prometheus does
// not allow) end the process here rather than escape as exceptions.
template <typename Builder>
auto& registerWith(prometheus::Registry& library, Builder builder, const std::string& name, const std::string& help,
                   const std::vector<std::string>& labelNames) {
  // Label names are checked at registration, so a bad one ends the process here and not when a
  // series is first used.
  for (const auto& label : labelNames) {
    if (!prometheus::CheckLabelName(label)) refuse(name, "has an invalid label name: " + label);
  }
  try {
    return builder.Name(name).Help(escapeHelp(help)).Register(library);
  } catch (const std::exception& e) {
    refuse(name, e.what());
  }
}

// The series of `labels`, when the family has one.
template <typename M, typename... Args>
void removeFrom(prometheus::Family<M>& family, const prometheus::Labels& labels, const Args&... made) {
  // Add returns the existing series for known labels but would create a missing one, hence the
  // test first. `made` holds what else Add needs to build a series, which is the buckets for a
  // histogram. Remove destroys the series, so the family's mutex must be held.
  if (family.Has(labels)) family.Remove(&family.Add(labels, made...));
}

prometheus::MetricType libraryType(Type type) {
  // Without a default case, a compiler can warn when Type gains an enumerator. The return at the
  // end covers a value outside the enum.
  switch (type) {
    case Type::kCounter:
      return prometheus::MetricType::Counter;
    case Type::kGauge:
      return prometheus::MetricType::Gauge;
    case Type::kHistogram:
      return prometheus::MetricType::Histogram;
  }
  return prometheus::MetricType::Untyped;
}

// A value read at the scrape, as the library's one-series family.
prometheus::MetricFamily collectedFamily(const std::string& name, const std::string& help, Type type, double value) {
  prometheus::ClientMetric metric;
  if (type == Type::kCounter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return prometheus::MetricFamily{name, escapeHelp(help), libraryType(type), {metric}};
}

// The library lists families by type and series in hash order: the page
// lists families by name and series by labels, so that it reads the same at
// every scrape.
void sortForThePage(std::vector<prometheus::MetricFamily>& families) {
  std::sort(families.begin(), families.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (auto& f : families) {
    std::sort(f.metric.begin(), f.metric.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  }
}

}  // namespace

Family::Family(std::string name, Type type, std::vector<std::string> labelNames,
               const prometheus::Collectable& collectable)
    : name_(std::move(name)), type_(type), labelNames_(std::move(labelNames)), collectable_(collectable) {}

// Pairs values with names by position: names {a, b} and values {x, y} give a=x and b=y. A wrong
// count ends the process.
std::map<std::string, std::string> Family::labelsOf(const LabelValues& values) const {
  if (values.size() != labelNames_.size()) {
    refuse(name_, "takes " + std::to_string(labelNames_.size()) + " labels, given " + std::to_string(values.size()));
  }
  std::map<std::string, std::string> labels;
  for (size_t i = 0; i < values.size(); ++i) labels.emplace(labelNames_[i], values[i]);
  return labels;
}

void Family::Remove(const LabelValues& labels) {
  const auto library = labelsOf(labels);
  // removeSeries relies on this lock: it keeps updates from using the series while it is
  // destroyed.
  base::MutexLock l(mu_);
  removeSeries(library);
}

std::vector<LabelValues> Family::AllLabels() const {
  std::vector<LabelValues> all;
  for (const auto& family : collectable_.Collect()) {
    for (const auto& metric : family.metric) {
      LabelValues values;
      // The library keeps labels sorted by name, so each value is looked up by name to restore the
      // order of labelNames_. With names {b, a} the library lists a first, yet b's value comes
      // first here. A label not found gives an empty text.
      for (const auto& name : labelNames_) {
        auto it = std::find_if(metric.label.begin(), metric.label.end(),
                               [&](const prometheus::ClientMetric::Label& l) { return l.name == name; });
        values.push_back(it == metric.label.end() ? "" : it->value);
      }
      all.push_back(std::move(values));
    }
  }
  std::sort(all.begin(), all.end());
  return all;
}

Counter::Counter(std::string name, std::vector<std::string> labelNames,
                 prometheus::Family<prometheus::Counter>& family)
    : Family(std::move(name), Type::kCounter, std::move(labelNames), family), family_(family) {}

void Counter::Inc(const LabelValues& labels, double by) {
  const auto library = labelsOf(labels);
  base::MutexLock l(mu_);
  // The lock spans both Add and Increment, since a Remove between them would destroy the series
  // that Add returned.
  family_.Add(library).Increment(by);
}

void Counter::removeSeries(const std::map<std::string, std::string>& labels) { removeFrom(family_, labels); }

Gauge::Gauge(std::string name, std::vector<std::string> labelNames, prometheus::Family<prometheus::Gauge>& family)
    : Family(std::move(name), Type::kGauge, std::move(labelNames), family), family_(family) {}

void Gauge::Set(const LabelValues& labels, double value) {
  const auto library = labelsOf(labels);
  base::MutexLock l(mu_);
  family_.Add(library).Set(value);
}

void Gauge::removeSeries(const std::map<std::string, std::string>& labels) { removeFrom(family_, labels); }

Histogram::Histogram(std::string name, std::vector<std::string> labelNames, std::vector<double> buckets,
                     prometheus::Family<prometheus::Histogram>& family)
    : Family(std::move(name), Type::kHistogram, std::move(labelNames), family),
      buckets_(std::move(buckets)),
      family_(family) {}

void Histogram::Observe(const LabelValues& labels, double value) {
  const auto library = labelsOf(labels);
  base::MutexLock l(mu_);
  // The buckets matter only when Add creates the series; later calls reuse the one that exists.
  family_.Add(library, buckets_).Observe(value);
}

void Histogram::removeSeries(const std::map<std::string, std::string>& labels) {
  removeFrom(family_, labels, buckets_);
}

// Upper bounds in ascending order, as a histogram requires. A value of 0.3 is first counted under
// 0.5, and 45 only in the implicit +Inf bucket.
std::vector<double> DurationBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

Registry::Registry() : library_(std::make_unique<prometheus::Registry>()) {}

Registry::~Registry() = default;

// Finds the family or creates it. `make` runs only for a new name, with mu_ held. Registering a
// name again with the same type returns the first family, and the later help, labels and buckets
// are ignored.
template <typename F, typename Make>
F& Registry::family(const std::string& name, Type type, const Make& make) {
  base::MutexLock l(mu_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    if (collected_.contains(name)) refuse(name, "registered twice with different types");
    it = families_.emplace(name, make()).first;
  }
  if (it->second->type() != type) refuse(name, "registered twice with different types");
  // The type check above is what makes this cast valid, as each New method pairs its class with
  // one Type.
  return static_cast<F&>(*it->second);
}

Counter& Registry::NewCounter(const std::string& name, const std::string& help, std::vector<std::string> labelNames) {
  return family<Counter>(name, Type::kCounter, [&] {
    auto& library = registerWith(*library_, prometheus::BuildCounter(), name, help, labelNames);
    // Creates the series at once, so an unlabelled counter shows 0 before its first Inc. Labelled
    // series appear on first use.
    if (labelNames.empty()) library.Add({});
    return std::make_unique<Counter>(name, std::move(labelNames), library);
  });
}

Gauge& Registry::NewGauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames) {
  return family<Gauge>(name, Type::kGauge, [&] {
    auto& library = registerWith(*library_, prometheus::BuildGauge(), name, help, labelNames);
    if (labelNames.empty()) library.Add({});
    return std::make_unique<Gauge>(name, std::move(labelNames), library);
  });
}

Histogram& Registry::NewHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> labelNames, std::vector<double> buckets) {
  return family<Histogram>(name, Type::kHistogram, [&] {
    auto& library = registerWith(*library_, prometheus::BuildHistogram(), name, help, labelNames);
    // Must run before the buckets are moved into the Histogram below.
    if (labelNames.empty()) library.Add({}, buckets);
    return std::make_unique<Histogram>(name, std::move(labelNames), std::move(buckets), library);
  });
}

void Registry::NewCollected(const std::string& name, const std::string& help, Type type,
                            std::function<double()> read) {
  base::MutexLock l(mu_);
  // A name is either a family or a collected value, not both. Repeating a collected name replaces
  // its help, type and reader.
  if (families_.contains(name)) refuse(name, "registered twice with different types");
  collected_.insert_or_assign(name, Collected{help, type, std::move(read)});
}

std::string Registry::Expose() const {
  // Collected values are read outside the lock: reading /proc takes time.
  std::map<std::string, Collected> collected;
  {
    base::MutexLock l(mu_);
    collected = collected_;
  }
  std::vector<prometheus::MetricFamily> families = library_->Collect();
  // As mu_ is not held here, a reader may itself use this registry.
  for (const auto& [name, c] : collected) families.push_back(collectedFamily(name, c.help, c.type, c.read()));
  sortForThePage(families);
  return prometheus::TextSerializer().Serialize(families);
}

Registry& Default() {
  // Never destroyed: threads may update metrics until the process ends.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace kelvra::metrics
