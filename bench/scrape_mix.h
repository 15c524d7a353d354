// Scrape-like series, the mix the metrics benchmarks share: 40% constant,
// 20% counters that step +1 on 2% of scrapes, 20% counters +Poisson(20),
// 10% two-decimal walks of up to ±0.05, 10% page gauges +Poisson(3)×4096,
// scraped every 15 s; irregular series with ±20 ms of jitter and 1% of
// scrapes missed.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>

namespace scrape_mix {

// The random draws of one generator, shared by the series it makes.
struct Draws {
  explicit Draws(std::uint64_t seed) : rng(seed) {}
  std::mt19937_64 rng;
  std::poisson_distribution<int> p20{20}, p3{3};
};

// One series of class kind (0 to 9) being scraped.
class Series {
 public:
  Series(int kind, bool irregular, std::int64_t from) : kind_(kind), irregular_(irregular), scrape_(from) {
    value_ = kind < 4 ? 42 : kind == 8 ? 20.5 : 1000;
  }

  // The next sample that arrives.
  template <class S>
  S Next(Draws& d) {
    std::mt19937_64& rng = d.rng;
    for (;;) {
      scrape_ += 15000;
      if (irregular_ && rng() % 100 == 0) continue;  // a missed scrape
      const std::int64_t at = irregular_ ? scrape_ + static_cast<std::int64_t>(rng() % 41) - 20 : scrape_;
      switch (kind_) {
        case 4: case 5: value_ += rng() % 50 == 0 ? 1 : 0; break;
        case 6: case 7: value_ += d.p20(rng); break;
        case 8: value_ = std::round(value_ * 100 + static_cast<double>(rng() % 11) - 5) / 100; break;
        case 9: value_ += 4096.0 * d.p3(rng); break;
        default: break;
      }
      return S{at, value_};
    }
  }

 private:
  int kind_;
  bool irregular_;
  std::int64_t scrape_;
  double value_;
};

}  // namespace scrape_mix
