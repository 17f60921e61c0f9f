#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/checked_sort.h"
#include "base/interrupt.h"
#include "geostats/error.h"
#include "geostats/support.h"
#include "json/writer.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace zandrel::geostats {
namespace {

using accelerator::AcceleratorOperation;

// Pairs computed before each sequential fold into the bins; bounds memory whatever the point count.
constexpr std::size_t kPairsPerBlock = std::size_t{1} << 22;
// Bin counts up to this are summed in a dense array, larger ones in a map of the bins actually hit.
constexpr std::size_t kDenseBinLimit = std::size_t{1} << 22;

enum class PairFault : std::uint8_t { None, Distance, Semivariance };

// The pair distances and contributions of the rows, from 64-bit transformed points or from the accelerator's
// 32-bit matrices.
class PairSource {
public:
    PairSource(std::span<const Point> coords, std::span<const double> values, const Anisotropy& anisotropy)
        : values_(values), n_(coords.size()) {
        transformed_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i)
            transformed_[i] = anisotropy.apply(coords[i]);
    }

    // From here on the distances come from the accelerator, one block of rows against all rows at a time.
    void accelerate(const accelerator::BackendSelection& selection) {
        selection_ = &selection;
        points_f32_ = accelerator::translated_f32(transformed_, accelerator::reference_point(transformed_));
        values_f32_.resize(n_);
        for (std::size_t i = 0; i < n_; ++i)
            values_f32_[i] = static_cast<float>(values_[i]);
        accelerated_ = true;
    }

    // Makes rows [begin, end) readable by row().
    void load_rows(std::size_t begin, std::size_t end) {
        if (!accelerated_) return;
        const std::size_t rows = end - begin;
        squared_distances_ = detail::pairwise_squared(
            *selection_, std::span<const float>(points_f32_).subspan(2 * begin, 2 * rows), rows, points_f32_,
            n_, 2);
        squared_differences_ = detail::pairwise_squared(
            *selection_, std::span<const float>(values_f32_).subspan(begin, rows), rows, values_f32_, n_, 1);
        block_begin_ = begin;
    }

    // Calls emit(h, c) for each pair (i, j > i) kept under `max_distance`, in j order; returns the first
    // fault and the column where it happened.
    template <class Emit>
    std::pair<PairFault, std::size_t> row(std::size_t i, std::optional<double> max_distance,
                                          Emit&& emit) const {
        for (std::size_t j = i + 1; j < n_; ++j) {
            double h;
            if (accelerated_) {
                h = std::sqrt(detail::widened_nonnegative(squared_distances_[(i - block_begin_) * n_ + j]));
            } else {
                const double du = transformed_[i][0] - transformed_[j][0];
                const double dv = transformed_[i][1] - transformed_[j][1];
                h = std::sqrt(du * du + dv * dv);
            }
            if (!std::isfinite(h)) return {PairFault::Distance, j};
            if (max_distance && h > *max_distance) continue;
            double c;
            if (accelerated_) {
                c = detail::widened_nonnegative(squared_differences_[(i - block_begin_) * n_ + j]) * 0.5;
            } else {
                const double d = values_[i] - values_[j];
                c = d * 0.5 * d;
            }
            if (!std::isfinite(c)) return {PairFault::Semivariance, j};
            emit(h, c);
        }
        return {PairFault::None, 0};
    }

    std::size_t size() const { return n_; }

private:
    std::span<const double> values_;
    std::size_t n_;
    std::vector<Point> transformed_;
    const accelerator::BackendSelection* selection_ = nullptr;
    std::vector<float> points_f32_;
    std::vector<float> values_f32_;
    std::vector<float> squared_distances_;
    std::vector<float> squared_differences_;
    std::size_t block_begin_ = 0;
    bool accelerated_ = false;
};

[[noreturn]] void raise_pair_fault(PairFault fault, std::size_t i, std::size_t j) {
    const std::string rows = std::to_string(i) + " and " + std::to_string(j);
    if (fault == PairFault::Distance)
        raise_invalid_input("variogram distance is not finite for rows " + rows);
    raise_invalid_input("variogram semivariance is not finite for rows " + rows);
}

// Runs row(i) for rows [begin, end) in parallel; on faults, reports the one of the lowest row.
template <class Row>
void rows_in_parallel(const PairSource& source, std::size_t begin, std::size_t end, Row&& row) {
    std::atomic<std::size_t> first_bad{std::numeric_limits<std::size_t>::max()};
    tbb::parallel_for(tbb::blocked_range<std::size_t>(begin, end, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                          InterruptBudget budget; // row i holds n - i - 1 pairs
                          for (std::size_t i = r.begin(); i != r.end(); ++i) {
                              budget.spend(4 * (source.size() - i));
                              if (row(i).first == PairFault::None) continue;
                              std::size_t seen = first_bad.load();
                              while (i < seen && !first_bad.compare_exchange_weak(seen, i)) {
                              }
                          }
                      });
    const std::size_t bad = first_bad.load();
    if (bad == std::numeric_limits<std::size_t>::max()) return;
    const auto [fault, j] = source.row(bad, std::nullopt, [](double, double) {});
    raise_pair_fault(fault, bad, j);
}

std::uint64_t saturating_index(double x) {
    if (!(x >= 0.0)) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// Sums and counts per bin, dense for ordinary bin counts. Beyond, an open-addressed table of the bins hit:
// a few large arrays rather than a node per bin, so millions of bins are freed at once when Ctrl-C unwinds.
class BinSums {
public:
    struct Sum {
        double sum = 0.0;
        std::uint64_t count = 0;
    };

    explicit BinSums(std::size_t bin_count) : dense_mode_(bin_count <= kDenseBinLimit) {
        if (dense_mode_)
            dense_.resize(bin_count);
        else
            slots_.assign(kFirstSlots, Slot{});
    }
    void add(std::uint64_t bin, double c) {
        Sum& s = dense_mode_ ? dense_[bin] : sparse(bin);
        s.sum += c;
        s.count += 1;
    }
    // f(bin, sum) for every bin hit, in bin order.
    template <class F> void for_each(F&& f) const {
        if (dense_mode_) {
            for (std::size_t b = 0; b < dense_.size(); ++b)
                if (dense_[b].count > 0) f(b, dense_[b]);
            return;
        }
        std::vector<Slot> hit;
        hit.reserve(used_);
        InterruptBudget budget;
        for (const Slot& slot : slots_) {
            budget.spend(1);
            if (slot.bin != kEmpty) hit.push_back(slot);
        }
        // Bins are distinct.
        checked_sort_distinct(hit, [](const Slot& a, const Slot& b) { return a.bin < b.bin; });
        for (const Slot& slot : hit)
            f(slot.bin, slot.sum);
    }

private:
    // Bins are below the bin count, so the largest value never names one.
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
    static constexpr std::size_t kFirstSlots = 1024;
    struct Slot {
        std::uint64_t bin = kEmpty;
        Sum sum;
    };

    std::size_t home(std::uint64_t bin) const {
        return static_cast<std::size_t>((bin * 0x9E3779B97F4A7C15ull) >> 17) & (slots_.size() - 1);
    }
    Sum& sparse(std::uint64_t bin) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        std::size_t i = home(bin);
        while (slots_[i].bin != bin) {
            if (slots_[i].bin == kEmpty) {
                slots_[i].bin = bin;
                ++used_;
                break;
            }
            i = (i + 1) & (slots_.size() - 1);
        }
        return slots_[i].sum;
    }
    void grow() {
        std::vector<Slot> old(checked_allocation_count<Slot>(2 * slots_.size()));
        old.swap(slots_);
        InterruptBudget budget;
        for (const Slot& slot : old) {
            budget.spend(4);
            if (slot.bin == kEmpty) continue;
            std::size_t i = home(slot.bin);
            while (slots_[i].bin != kEmpty)
                i = (i + 1) & (slots_.size() - 1);
            slots_[i] = slot;
        }
    }
    bool dense_mode_;
    std::vector<Sum> dense_;
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Row ranges holding about kPairsPerBlock pairs each.
std::size_t block_end(std::size_t begin, std::size_t n) {
    std::size_t pairs = 0, end = begin;
    while (end < n && (end == begin || pairs < kPairsPerBlock)) {
        pairs += n - end - 1;
        ++end;
    }
    return end;
}

} // namespace

std::vector<SemivariogramBin> empirical_semivariogram(std::span<const Point> coords,
                                                      std::span<const double> values, std::size_t bin_count,
                                                      std::optional<double> max_distance,
                                                      double anisotropy_angle_degrees,
                                                      double anisotropy_scaling, Backend backend) {
    const accelerator::BackendSelection selection =
        detail::select_for(backend.value_or("cpu"), AcceleratorOperation::PairwiseDistance);
    if (coords.size() != values.size()) raise_invalid_input("coords and values must have the same row count");
    if (bin_count == 0 || coords.size() < 2)
        raise_invalid_input("at least two observations and one bin are required");
    if (max_distance && !(std::isfinite(*max_distance) && *max_distance > 0.0))
        raise_invalid_input("max variogram distance must be finite and positive");
    for (std::size_t i = 0; i < coords.size(); ++i) {
        if (!std::isfinite(coords[i][0]) || !std::isfinite(coords[i][1]))
            raise_invalid_input("variogram coordinates must be finite at row " + std::to_string(i));
        if (!std::isfinite(values[i]))
            raise_invalid_input("variogram value must be finite at row " + std::to_string(i));
    }
    NearestNeighborGPConfig anisotropy_check;
    anisotropy_check.anisotropy_angle_degrees = anisotropy_angle_degrees;
    anisotropy_check.anisotropy_scaling = anisotropy_scaling;
    anisotropy_check.validate();

    const std::size_t n = coords.size();
    PairSource source(coords, values, Anisotropy(anisotropy_angle_degrees, anisotropy_scaling));
    if (selection.selected != "cpu" && detail::product_reaches(n, n, kMinimumAcceleratedWork))
        source.accelerate(selection);

    double largest = 0.0;
    if (max_distance) {
        largest = *max_distance;
    } else {
        // The default largest lag is a maximum, exact in any order.
        std::vector<double> row_max(n, 0.0);
        for (std::size_t begin = 0; begin < n;) {
            const std::size_t end = block_end(begin, n);
            source.load_rows(begin, end);
            rows_in_parallel(source, begin, end, [&](std::size_t i) {
                double m = 0.0;
                auto fault = source.row(i, std::nullopt, [&](double h, double) { m = std::max(m, h); });
                row_max[i] = m;
                return fault;
            });
            begin = end;
            check_interrupt();
        }
        for (double m : row_max)
            largest = std::max(largest, m);
    }
    const double width = largest / static_cast<double>(bin_count);

    BinSums sums(bin_count);
    std::uint64_t pairs_kept = 0;
    std::vector<std::vector<std::pair<std::uint64_t, double>>> row_pairs;
    for (std::size_t begin = 0; begin < n;) {
        const std::size_t end = block_end(begin, n);
        source.load_rows(begin, end);
        row_pairs.assign(end - begin, {});
        rows_in_parallel(source, begin, end, [&](std::size_t i) {
            auto& out = row_pairs[i - begin];
            return source.row(i, max_distance, [&](double h, double c) {
                const std::uint64_t b =
                    std::min<std::uint64_t>(saturating_index(std::floor(h / width)), bin_count - 1);
                out.emplace_back(b, c);
            });
        });
        // Folded in pair order, so every bin's sum is the same whatever ran in parallel.
        InterruptBudget budget; // a map of many bins takes far longer than the pairs took
        for (const auto& pairs : row_pairs) {
            budget.spend(8 * pairs.size() + 1);
            for (const auto& [b, c] : pairs)
                sums.add(b, c);
            pairs_kept += pairs.size();
        }
        begin = end;
        check_interrupt();
    }
    if (pairs_kept == 0) raise_invalid_input("no coordinate pairs are available for variogram bins");
    if (!(std::isfinite(largest) && largest > 0.0))
        raise_invalid_input("max variogram distance must be positive");
    if (width == 0.0 || width == std::numeric_limits<double>::infinity())
        raise_invalid_input("variogram bin width must be finite and positive");

    std::vector<SemivariogramBin> bins;
    InterruptBudget budget;
    sums.for_each([&](std::uint64_t b, const BinSums::Sum& s) {
        budget.spend(16);
        SemivariogramBin bin;
        bin.lag_start = static_cast<double>(b) * width;
        bin.lag_end = width + bin.lag_start;
        bin.lag_center = (bin.lag_start + bin.lag_end) * 0.5;
        bin.semivariance = s.sum / static_cast<double>(s.count);
        bin.pair_count = s.count;
        bins.push_back(bin);
    });
    return bins;
}

// Written as it goes rather than through a value tree: millions of bins make a tree slow to build and to
// free when Ctrl-C unwinds it. The writer itself looks for Ctrl-C as values go out.
std::string semivariogram_json(std::span<const SemivariogramBin> bins) {
    json::Writer w(json::Layout::Compact);
    w.begin_array();
    for (const auto& b : bins) {
        w.begin_object();
        w.key("lag_start");
        w.f64(b.lag_start);
        w.key("lag_end");
        w.f64(b.lag_end);
        w.key("lag_center");
        w.f64(b.lag_center);
        w.key("semivariance");
        w.f64(b.semivariance);
        w.key("pair_count");
        w.u64(b.pair_count);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

} // namespace zandrel::geostats
