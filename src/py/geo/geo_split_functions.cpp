// Arguments are converted in signature order; the metadata is validated before the builder sees any split
// argument. Builders sort and list every row, so all but those of a few rows run with the interpreter lock
// released; the buffered one forms distances and runs on owned copies.
#include "py/geo/geo_split_functions.h"

#include "geo_core/splits.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"
#include "py/frame/small_work.h"
#include "py/geo/geo_indexes.h"

namespace zandrel::py {
namespace {

// A dict whose keys and values are all str, in key order.
geo::DependencyVersions to_str_map(PyObject* object) {
    // A non-dict raises before any item is read. pos is an opaque cursor that must start at 0.
    // PyDict_Next hands back borrowed references, so nothing is released here.
    if (!PyDict_Check(object)) throw PythonError::type_mismatch(object, "PyDict");
    geo::DependencyVersions out;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(object, &pos, &key, &value))
        out.insert_or_assign(to_str(key), to_str(value));
    return out;
}

// The six metadata arguments, from `first` on: fingerprint, CRS note, model version, dependency versions,
// seed, split id (its default is the split kind).
struct MetadataArgs {
    std::string dataset_fingerprint;
    std::string coordinate_crs_note;
    std::string model_version;
    geo::DependencyVersions dependency_versions;
    std::optional<std::uint64_t> random_seed;
    std::string split_id;

    // Positions are relative to first. For geo_spatial_block_cv, first is 2, so the fingerprint is
    // 2, the CRS note 3, the model version 4, the dependency versions 5, the seed 6 and the split
    // id 7, matching its signature. For the buffered split, first is 3, which leaves backend at 9.
    MetadataArgs(const Call& c, std::size_t first, std::string_view kind)
        : dataset_fingerprint(c.str(first)), coordinate_crs_note(c.str(first + 1)),
          model_version(c.str(first + 2)), dependency_versions(c.convert(first + 3, to_str_map)),
          random_seed(c.opt_u64(first + 4)), split_id(c.str_or(first + 5, kind)) {}

    // Four fields are moved out, so validate must run once and those fields are empty afterwards.
    // split_id is passed without a move and stays intact, so callers can still move it into the
    // builder.
    geo::SplitMetadata validate(std::uint64_t row_count) {
        return geo::validate_split_metadata(std::move(dataset_fingerprint), std::move(coordinate_crs_note),
                                            std::move(model_version), std::move(dependency_versions),
                                            random_seed, row_count, split_id);
    }
};

Ref manifest_object(geo::SplitManifest manifest) {
    return new_object<SplitManifestObject>(SplitManifestObject{std::move(manifest)});
}

// The manifest built by build(), inline for a few rows, else with the lock released: started on the calling
// thread for a few hundred thousand rows, handed off beyond.
template <class F> Ref built_manifest(std::size_t rows, F&& build) {
    // Builder errors are converted with the geo core converter. The build lambda may capture
    // locals by reference, because run_by_size returns only after build has produced its manifest.
    return manifest_object(run_by_size(std::nullopt, rows, kSortedRowUnits, build, py_err_from_geo_core_error));
}

Ref geo_spatial_block_cv(Call& c) {
    auto coords = object_arg<CoordinateMatrixObject>(c, 0);
    const std::uint64_t n_folds = c.u64(1);
    MetadataArgs meta(c, 2, "spatial_block_cv");
    // Metadata is validated against the row count before the builder runs. A bad fingerprint or
    // seed therefore raises with the lock held and no split work done.
    geo::SplitMetadata metadata = meta.validate(coords->record.size());
    return built_manifest(coords->record.size(), [&] {
        return geo::spatial_block_cv(coords->record, n_folds, std::move(metadata), std::move(meta.split_id));
    });
}

Ref geo_buffered_spatial_cv(Call& c) {
    // The record is copied into a local, so the released job reads its own CoordinateMatrix and
    // not the argument object's.
    geo::CoordinateMatrix coords = object_arg<CoordinateMatrixObject>(c, 0)->record;
    const std::uint64_t n_folds = c.u64(1);
    const double buffer_distance = c.f64(2);
    MetadataArgs meta(c, 3, "buffered_spatial_cv");
    // Backend comes after the six metadata positions, 3 through 8.
    const std::string backend = c.str_or(9, "cpu");
    geo::SplitMetadata metadata = meta.validate(coords.size());
    // run_released is called directly instead of built_manifest, so this split never takes the
    // inline small-row path.
    return manifest_object(run_released(
        std::nullopt,
        [&] {
            return geo::buffered_spatial_cv(coords, n_folds, std::move(metadata), std::move(meta.split_id),
                                            backend, buffer_distance);
        },
        py_err_from_geo_core_error));
}

Ref geo_group_spatial_cv(Call& c) {
    // One group label per row: the number of labels is the row count used for validation and
    // sizing.
    const std::vector<std::string> groups = c.strs(0);
    const std::uint64_t n_folds = c.u64(1);
    MetadataArgs meta(c, 2, "group_spatial_cv");
    geo::SplitMetadata metadata = meta.validate(groups.size());
    return built_manifest(groups.size(), [&] {
        return geo::group_spatial_cv(groups, n_folds, std::move(metadata), std::move(meta.split_id));
    });
}

Ref geo_rolling_origin_panel_split(Call& c) {
    auto panel = object_arg<PanelIndexObject>(c, 0);
    const std::uint64_t min_train_size = c.u64(1), horizon = c.u64(2), step = c.u64(3);
    MetadataArgs meta(c, 4, "rolling_origin_panel_split");
    // A panel's row count is its number of entity ids, one per row.
    geo::SplitMetadata metadata = meta.validate(panel->record.entity_ids.size());
    return built_manifest(panel->record.entity_ids.size(), [&] {
        return geo::rolling_origin_panel_split(panel->record, min_train_size, horizon, step,
                                               std::move(metadata), std::move(meta.split_id));
    });
}

Ref geo_spatial_temporal_blocked_split(Call& c) {
    auto coords = object_arg<CoordinateMatrixObject>(c, 0);
    auto time = object_arg<TimeIndexObject>(c, 1);
    const std::uint64_t n_spatial_folds = c.u64(2), min_train_time = c.u64(3), horizon = c.u64(4);
    MetadataArgs meta(c, 5, "spatial_temporal_blocked_split");
    // Only the coordinates set the row count here. The time index is passed to the builder
    // unchanged.
    geo::SplitMetadata metadata = meta.validate(coords->record.size());
    return built_manifest(coords->record.size(), [&] {
        return geo::spatial_temporal_blocked_split(coords->record, time->record, n_spatial_folds,
                                                   min_train_time, horizon, std::move(metadata),
                                                   std::move(meta.split_id));
    });
}

} // namespace

// random_seed=None maps to opt_u64. The split_id default string equals the kind given to
// MetadataArgs, so a defaulted split id comes out the same on either path.
const Entry geo_spatial_block_cv_entry =
    def<"geo_spatial_block_cv(coords, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, "
        "dependency_versions, random_seed=None, split_id=\"spatial_block_cv\")",
        geo_spatial_block_cv, py_err_from_geo_core_error>();
const Entry geo_buffered_spatial_cv_entry =
    def<"geo_buffered_spatial_cv(coords, n_folds, buffer_distance, dataset_fingerprint, coordinate_crs_note, "
        "model_version, dependency_versions, random_seed=None, split_id=\"buffered_spatial_cv\", "
        "backend=\"cpu\")",
        geo_buffered_spatial_cv, py_err_from_geo_core_error>();
const Entry geo_group_spatial_cv_entry =
    def<"geo_group_spatial_cv(groups, n_folds, dataset_fingerprint, coordinate_crs_note, model_version, "
        "dependency_versions, random_seed=None, split_id=\"group_spatial_cv\")",
        geo_group_spatial_cv, py_err_from_geo_core_error>();
const Entry geo_rolling_origin_panel_split_entry =
    def<"geo_rolling_origin_panel_split(panel, min_train_size, horizon, step, dataset_fingerprint, "
        "coordinate_crs_note, model_version, dependency_versions, random_seed=None, "
        "split_id=\"rolling_origin_panel_split\")",
        geo_rolling_origin_panel_split, py_err_from_geo_core_error>();
const Entry geo_spatial_temporal_blocked_split_entry =
    def<"geo_spatial_temporal_blocked_split(coords, time, n_spatial_folds, min_train_time, horizon, "
        "dataset_fingerprint, coordinate_crs_note, model_version, dependency_versions, random_seed=None, "
        "split_id=\"spatial_temporal_blocked_split\")",
        geo_spatial_temporal_blocked_split, py_err_from_geo_core_error>();

} // namespace zandrel::py
