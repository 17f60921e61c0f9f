"""Module registration: the real module's members follow the fixed order; the fixture shows the mechanism."""

import importlib
import sys

import pytest

import zandrel
from zandrel import _frame_fixture as fx
from zandrel import _native

REGISTRATION_ORDER = """
model_manifest_json ZandrelRegressor QuantileRegressorSet NearestNeighborGPRegressor ZandrelClassifier ZandrelRanker
CoordinateMatrix TimeIndex PanelIndex GeoSpatialWeights SplitManifest SpatialWeights SpatialLagRegressor
SpatialErrorRegressor SpatialDurbinRegressor SpatialTwoStageLeastSquares categorical_fit_transform
categorical_transform validate_feature_schema_json geo_spatial_block_cv geo_buffered_spatial_cv geo_group_spatial_cv
geo_rolling_origin_panel_split geo_spatial_temporal_blocked_split ForecastFrame ForecastResult ForecastFold
RollingOriginSplitter ForecastMetricSet BacktestFoldResult BacktestResult RollingOriginBacktester NaiveForecaster
SeasonalNaiveForecaster ThetaForecaster OptimizedThetaForecaster PiecewiseLinearSeasonalForecaster ETSForecaster
ArimaForecaster AutoARIMAForecaster AutoStatsBank CrostonForecaster SbaForecaster TsbForecaster KalmanForecaster
LocalLevelKalmanForecaster AutoKalmanForecaster AutoLocalLevelKalmanForecaster KrigingForecaster
SpatialPiecewiseKrigingForecaster GraphTemporalFrame MarketPanelFrame MarketStructureForecaster DCRNNForecaster
STAEformerForecaster GraphWaveNetForecaster PropagationDelayGraphForecaster PaperGraphTransformerForecaster
NBeatsForecaster NHiTSForecaster NeuralPanelForecaster LaneNeuralPanelForecaster AutoForecastModel
ZandrelLagForecaster ZandrelDirectForecaster RectifiedRecursiveForecaster WeightedEnsembleForecaster
NeuralEmbeddingFeatures GraphSageEncoder Node2VecEncoder StandaloneNeuralEmbeddingRegressor
StandaloneNode2VecRegressor StandaloneGraphSageRegressor StandaloneHeteroGraphSageRegressor StandaloneHinSageRegressor
StandaloneNode2VecLinkPredictor StandaloneGraphSageLinkPredictor StandaloneHeteroGraphSageLinkPredictor
StandaloneHinSageLinkPredictor HeteroGraphSageEncoder HinSageEncoder utility_kalman_filter
utility_local_level_kalman_filter utility_intermittent_demand_forecast utility_ordinary_kriging_predict
utility_ordinary_kriging_predict_detailed utility_ordinary_kriging_leave_one_out utility_empirical_variogram
utility_fit_ordinary_kriging_variogram utility_ordinary_kriging_leave_one_out_diagnostics utility_series_forecast
graph_compute_directional_features graph_validate_directed_metapath graph_materialize_source_target_pair_nodes
rmsse_scale_value wrmsse_value aggregate_equal_level_wrmsse_value ordered_nonnegative_weights_value
competition_forecast_metrics_value forecast_candidate_choice_value forecast_validation_unavailable_candidate_choice_value
forecast_candidate_validation_cutoff_indices_value forecast_magnitude_guard_allows_value
forecast_requires_lag_spine_value forecast_seasonal_naive_candidate_value forecast_trend_candidate_value
forecast_calendar_profile_candidate_value forecast_validation_ensemble_weights_value
forecast_shared_candidate_names_value forecast_selectable_candidate_names_value
forecast_include_autostats_candidate_value forecast_candidate_complexity_rank_value
forecast_native_auto_raw_candidate_is_confident_value forecast_lag_origin_consistency_guard_value
forecast_relative_loss_displacement_allowed_value forecast_stable_magnitude_candidate_choice_value
forecast_proportional_total_reconciliation_value forecast_hierarchy_reconcile_value
forecast_weighted_blend_candidate_value prob_pinball_loss_value prob_interval_coverage_value
prob_mean_interval_width_value prob_brier_score_value prob_crps_approximation_value prob_weighted_interval_score_value
prob_pit_bins_value prob_conditional_flow_fit_value prob_conditional_flow_predict_value
prob_diffusion_scenario_generate_value prob_split_conformal_residual_quantile_value
prob_weighted_conformal_residual_quantile_value prob_group_conformal_residual_quantiles_value
prob_rolling_origin_conformal_residual_quantiles_value prob_nearest_conformal_residual_quantiles_value
prob_benchmark_calibration_report_fields_value portfolio_summary_value extreme_portfolio_decisions_value
rank_hit_rates_value rank_buckets_value rank_scored_assets_value rank_portfolio_summary_value
rank_portfolio_decision_loss_value rank_probability_calibration_value calibrated_rank_bucket_probabilities_value
sequence_validate_value sequence_state_space_value sequence_reference_path_viterbi_value
sequence_reference_path_posterior_mean_value sequence_blend_value sequence_validate_oof_meta_training_value
sequence_generate_group_oof_candidate_rows_value sequence_group_error_summary_value h3_normalize_id_text
s2_normalize_id_text h3_normalize_resolution_value s2_normalize_level_value geo_normalize_coordinate_value
geo_clockwise_bearing_unit_vector_value geo_initial_bearing_unit_vector_latlng_value geo_route_feature_vector_value
geo_radial_anchor_distances_value geo_route_feature_rows_value geo_clockwise_bearing_unit_vector_rows_value
geo_initial_bearing_unit_vector_rows_latlng_value geo_rbf_anchor_features_value geo_radial_anchor_distance_rows_value
geo_rbf_anchor_feature_rows_value geo_local_frame_features_value geo_local_frame_feature_rows_value
h3_validate_parent_resolutions_value s2_validate_parent_levels_value h3_scaffold_parent_id_value
h3_expand_sparse_set_value geo_assemble_sparse_row_value geo_assemble_sparse_column_value
geo_assemble_route_sparse_rows_value geo_validate_equal_row_count_value geo_causal_synthetic_did_summary
geo_causal_design_summary geo_causal_spatial_placebos geo_causal_spillover_diagnostics
geo_causal_representation_report_value weighted_overlay forecast_parse_frequency forecast_evaluate_metrics
graph_st_available_backends_value geostats_empirical_semivariogram_value
geostats_directional_lane_distance_matrix_value geostats_deterministic_neighbors_value
geostats_fit_variogram_wls_value deep_response_curve_fit_value deep_response_curve_predict_value
deep_event_outcome_fit_value deep_event_outcome_predict_value deep_directional_pair_predict_value
deep_directional_pair_fit_value deep_directional_pair_predict_artifact_value deep_service_residual_fit_value
deep_service_residual_predict_value deep_available_backends_value accelerator_capabilities_value
accelerator_dispatch_report_value accelerator_dense_layer_value accelerator_affine_scores_value
accelerator_csr_diffusion_value accelerator_graph_smooth_value accelerator_csr_diffusion_backward_value
accelerator_csr_row_softmax_value accelerator_csr_row_softmax_backward_value accelerator_layer_norm_value
accelerator_pair_sigmoid_scores_value accelerator_adamw_step_value accelerator_scalar_graph_value
accelerator_scalar_graph_train_step_value accelerator_train_tanh_mlp_value
accelerator_pairwise_squared_distances_value accelerator_workload_decision_value deep_backend_dispatch_report_value
deep_constrained_decision_select_value deep_choice_set_transformer_report_value deep_temporal_entity_fit_value
deep_temporal_entity_predict_value deep_graph_neural_operator_predict_value
deep_neural_operator_synthetic_benchmark_value
""".split()


def is_in_order_subsequence(names, order):
    position = {name: i for i, name in enumerate(order)}
    indices = [position.get(name, -1) for name in names]
    return all(i >= 0 for i in indices) and indices == sorted(indices) and len(set(indices)) == len(indices)


def test_the_registration_order_holds_224_distinct_names():
    assert len(REGISTRATION_ORDER) == 224
    assert len(set(REGISTRATION_ORDER)) == 224
    assert REGISTRATION_ORDER[0] == "model_manifest_json"
    assert REGISTRATION_ORDER[-1] == "deep_neural_operator_synthetic_benchmark_value"


def test_native_all_is_an_in_order_subsequence_of_the_registration_order():
    names = _native.__all__
    assert isinstance(names, list)
    assert all(type(name) is str for name in names)
    assert is_in_order_subsequence(names, REGISTRATION_ORDER)


def test_native_module_has_no_other_public_attribute():
    public = {name for name in vars(_native) if not name.startswith("_")}
    assert public == set(_native.__all__)
    for name in _native.__all__:
        assert hasattr(_native, name)


def test_native_module_name_and_empty_documentation():
    assert _native.__name__ == "zandrel._native"
    assert _native.__doc__ == ""


def test_every_class_has_an_empty_documentation_and_only_the_five_without_constructor_lack_a_signature():
    classes = [name for name in _native.__all__ if isinstance(getattr(_native, name), type)]
    assert len(classes) == 72
    assert [name for name in classes if getattr(_native, name).__doc__ != ""] == []
    unsigned = [name for name in classes if getattr(_native, name).__text_signature__ is None]
    assert unsigned == ["SplitManifest", "ForecastFold", "BacktestFoldResult", "BacktestResult", "GraphTemporalFrame"]
    for name in unsigned:
        with pytest.raises(TypeError):
            getattr(_native, name)()
    assert _native.TimeIndex.__text_signature__ == "(timestamps, frequency=None, timezone=None)"


def test_the_subsequence_check_catches_disorder():
    assert is_in_order_subsequence(["model_manifest_json", "TimeIndex"], REGISTRATION_ORDER)
    assert not is_in_order_subsequence(["TimeIndex", "model_manifest_json"], REGISTRATION_ORDER)
    assert not is_in_order_subsequence(["version"], REGISTRATION_ORDER)


def test_fixture_registers_its_members_in_table_order():
    assert fx.__all__ == [
        "bind_probe", "takes_two", "needs_three", "many_defaults", "no_args", "convert", "Counter", "Sealed",
        "matrix_rows", "bool_rows", "array_values", "matrix_and_vector", "format_timestamp", "raise_error", "raise_io_with_core",
        "raise_io_with_io", "raise_accelerator", "pool_probe", "pool_nested", "pool_count", "poison_pool",
        "released_outcome", "borrow_flag", "call_back", "pool_with_lock_held", "first_matching", "open_gate", "drop_without_lock", "register_broken_class",
        "spin_checking_interrupts", "Bound", "bound_value", "nested_task_sum", "pool_probe_short",
    ]
    public = {name for name in vars(fx) if not name.startswith("_")}
    assert public == set(fx.__all__)
    assert fx.Counter is type(fx.Counter())
    assert fx.__doc__ == ""


def test_importing_again_returns_the_same_module_with_what_python_set_on_it():
    module = sys.modules["zandrel._frame_fixture"]
    counter_type = module.Counter
    module.note = "kept"
    try:
        del sys.modules["zandrel._frame_fixture"]
        again = importlib.import_module("zandrel._frame_fixture")
        assert again is module
        assert again.note == "kept"
        assert again.Counter is counter_type
        assert again.__all__.count("Counter") == 1
    finally:
        sys.modules["zandrel._frame_fixture"] = module
        del module.note


def test_a_sub_interpreter_cannot_import_the_module():
    import _xxsubinterpreters as interpreters

    interp = interpreters.create()
    try:
        path = repr(str(__import__("pathlib").Path(zandrel.__file__).parent.parent))
        script = (
            f"import sys; sys.path.insert(0, {path})\n"
            "try:\n"
            "    import zandrel._frame_fixture\n"
            "except ImportError as e:\n"
            "    assert 'does not support sub-interpreters' in str(e), str(e)\n"
            "else:\n"
            "    raise SystemExit('imported')\n"
        )
        interpreters.run_string(interp, script)
    finally:
        interpreters.destroy(interp)


def test_a_class_that_cannot_be_built_stops_registration_with_its_cause():
    error, registered = fx.register_broken_class()
    assert type(error) is RuntimeError
    assert error.args == ("An error occurred while initializing class Broken",)
    assert type(error.__cause__) is ValueError
    assert error.__cause__.args == ("slot table rejected",)
    assert registered == ["before_broken"]  # nothing after the failing class
