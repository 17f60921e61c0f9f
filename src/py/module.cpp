// zandrel._native: the extension module entry. Members are registered as they are built, in the module's
// fixed registration order (member_order.cpp).
#include "py/frame/module.h"
#include "py/accelerator/accelerator_functions.h"
#include "py/accelerator/backend_report_functions.h"
#include "py/boosting/booster_functions.h"
#include "py/forecasting/selection/auto_forecast_model.h"
#include "py/forecasting/selection/autostats_bank.h"
#include "py/forecasting/evaluation/backtester.h"
#include "py/boosting/classifier.h"
#include "py/forecasting/local/ets_arima_forecasters.h"
#include "py/graph/graph_forecasters.h"
#include "py/neural/decision_functions.h"
#include "py/neural/deep_functions.h"
#include "py/forecasting/boosted/direct_forecasters.h"
#include "py/forecasting/selection/forecast_candidate_functions.h"
#include "py/forecasting/evaluation/forecast_evaluation.h"
#include "py/forecasting/frame/forecast_frame.h"
#include "py/forecasting/frame/forecast_result.h"
#include "py/geo/geo_causal_functions.h"
#include "py/geo/geo_cell_functions.h"
#include "py/geo/geo_feature_functions.h"
#include "py/geo/geo_indexes.h"
#include "py/geo/geo_split_functions.h"
#include "py/geo/geostats_functions.h"
#include "py/graph/graph_functions.h"
#include "py/graph/graph_temporal_frame.h"
#include "py/graph/paper_graph_transformer.h"
#include "py/neural/graphsage_encoder.h"
#include "py/neural/hetero_graphsage_encoder.h"
#include "py/neural/hinsage_encoder.h"
#include "py/forecasting/local/intermittent_forecasters.h"
#include "py/neural/neural_embedding_features.h"
#include "py/forecasting/local/kalman_forecasters.h"
#include "py/forecasting/spatial/kriging_forecasters.h"
#include "py/neural/neural_panel_forecaster.h"
#include "py/neural/lane_neural_panel_forecaster.h"
#include "py/geo/kalman_functions.h"
#include "py/geo/kriging_functions.h"
#include "py/forecasting/boosted/lag_forecaster.h"
#include "py/graph/market_panel_frame.h"
#include "py/graph/market_structure_forecaster.h"
#include "py/member_order.h"
#include "py/forecasting/local/naive_forecasters.h"
#include "py/forecasting/local/theta_forecasters.h"
#include "py/forecasting/selection/weighted_ensemble.h"
#include "py/geo/nngp_regressor.h"
#include "py/forecasting/piecewise/piecewise_forecaster.h"
#include "py/neural/node2vec_encoder.h"
#include "py/prob/prob_functions.h"
#include "py/boosting/quantile_set.h"
#include "py/boosting/rank_functions.h"
#include "py/forecasting/sequence/sequence_functions.h"
#include "py/forecasting/local/series_forecast.h"
#include "py/boosting/ranker.h"
#include "py/boosting/regressor.h"
#include "py/geo/spatial_regression.h"
#include "py/geo/spatial_weights.h"
#include "py/geo/weighted_overlay.h"
#include "py/neural/standalone_models.h"
#include "py/neural/window_forecasters.h"

namespace {

using namespace zandrel::py;

// The fields are, in order: the base header, the module name "_native", an empty docstring, a
// state size of 0 (no per-module state), and null methods, slots, traverse, clear and free. With
// no slots, the init function must return a finished module object. Functions are not listed in
// the methods field; they enter the module through the function_member items in kMembers.
PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The built members, in registration order.
constexpr Member kMembers[] = {
    function_member(model_manifest_json_entry),
    Member{nullptr, "ZandrelRegressor", &type_object<ZandrelRegressor>},
    Member{nullptr, "QuantileRegressorSet", &type_object<QuantileRegressorSetObject>},
    Member{nullptr, "NearestNeighborGPRegressor", &type_object<NearestNeighborGPRegressorObject>},
    Member{nullptr, "ZandrelClassifier", &type_object<ZandrelClassifier>},
    Member{nullptr, "ZandrelRanker", &type_object<ZandrelRanker>},
    Member{nullptr, "CoordinateMatrix", &type_object<CoordinateMatrixObject>},
    Member{nullptr, "TimeIndex", &type_object<TimeIndexObject>},
    Member{nullptr, "PanelIndex", &type_object<PanelIndexObject>},
    Member{nullptr, "GeoSpatialWeights", &type_object<GeoSpatialWeightsObject>},
    Member{nullptr, "SplitManifest", &type_object<SplitManifestObject>},
    Member{nullptr, "SpatialWeights", &type_object<SpatialWeightsObject>},
    Member{nullptr, "SpatialLagRegressor", &type_object<SpatialLagRegressorObject>},
    Member{nullptr, "SpatialErrorRegressor", &type_object<SpatialErrorRegressorObject>},
    Member{nullptr, "SpatialDurbinRegressor", &type_object<SpatialDurbinRegressorObject>},
    Member{nullptr, "SpatialTwoStageLeastSquares", &type_object<SpatialTwoStageLeastSquaresObject>},
    function_member(categorical_fit_transform_entry),
    function_member(categorical_transform_entry),
    function_member(validate_feature_schema_json_entry),
    function_member(geo_spatial_block_cv_entry),
    function_member(geo_buffered_spatial_cv_entry),
    function_member(geo_group_spatial_cv_entry),
    function_member(geo_rolling_origin_panel_split_entry),
    function_member(geo_spatial_temporal_blocked_split_entry),
    Member{nullptr, "ForecastFrame", &type_object<ForecastFrameObject>},
    Member{nullptr, "ForecastResult", &type_object<ForecastResultObject>},
    Member{nullptr, "ForecastFold", &type_object<ForecastFoldObject>},
    Member{nullptr, "RollingOriginSplitter", &type_object<RollingOriginSplitterObject>},
    Member{nullptr, "ForecastMetricSet", &type_object<ForecastMetricSetObject>},
    Member{nullptr, "BacktestFoldResult", &type_object<BacktestFoldResultObject>},
    Member{nullptr, "BacktestResult", &type_object<BacktestResultObject>},
    Member{nullptr, "RollingOriginBacktester", &type_object<RollingOriginBacktesterObject>},
    Member{nullptr, "NaiveForecaster", &type_object<NaiveForecasterObject>},
    Member{nullptr, "SeasonalNaiveForecaster", &type_object<SeasonalNaiveForecasterObject>},
    Member{nullptr, "ThetaForecaster", &type_object<ThetaForecasterObject>},
    Member{nullptr, "OptimizedThetaForecaster", &type_object<OptimizedThetaForecasterObject>},
    Member{nullptr, "PiecewiseLinearSeasonalForecaster", &type_object<PiecewiseLinearSeasonalForecasterObject>},
    Member{nullptr, "ETSForecaster", &type_object<EtsForecasterObject>},
    Member{nullptr, "ArimaForecaster", &type_object<ArimaForecasterObject>},
    Member{nullptr, "AutoARIMAForecaster", &type_object<AutoArimaForecasterObject>},
    Member{nullptr, "AutoStatsBank", &type_object<AutoStatsBankObject>},
    Member{nullptr, "CrostonForecaster", &type_object<CrostonForecasterObject>},
    Member{nullptr, "SbaForecaster", &type_object<SbaForecasterObject>},
    Member{nullptr, "TsbForecaster", &type_object<TsbForecasterObject>},
    Member{nullptr, "KalmanForecaster", &type_object<KalmanForecasterObject>},
    Member{nullptr, "LocalLevelKalmanForecaster", &type_object<LocalLevelKalmanForecasterObject>},
    Member{nullptr, "AutoKalmanForecaster", &type_object<AutoKalmanForecasterObject>},
    Member{nullptr, "AutoLocalLevelKalmanForecaster", &type_object<AutoLocalLevelKalmanForecasterObject>},
    Member{nullptr, "KrigingForecaster", &type_object<KrigingForecasterObject>},
    Member{nullptr, "SpatialPiecewiseKrigingForecaster", &type_object<SpatialPiecewiseKrigingForecasterObject>},
    Member{nullptr, "GraphTemporalFrame", &type_object<GraphTemporalFrameObject>},
    Member{nullptr, "MarketPanelFrame", &type_object<MarketPanelFrameObject>},
    Member{nullptr, "MarketStructureForecaster", &type_object<MarketStructureForecasterObject>},
    Member{nullptr, "DCRNNForecaster", &type_object<DcrnnForecasterObject>},
    Member{nullptr, "STAEformerForecaster", &type_object<STAEformerForecasterObject>},
    Member{nullptr, "GraphWaveNetForecaster", &type_object<GraphWaveNetForecasterObject>},
    Member{nullptr, "PropagationDelayGraphForecaster", &type_object<PropagationDelayGraphForecasterObject>},
    Member{nullptr, "PaperGraphTransformerForecaster", &type_object<PaperGraphTransformerForecasterObject>},
    Member{nullptr, "NBeatsForecaster", &type_object<NBeatsForecasterObject>},
    Member{nullptr, "NHiTSForecaster", &type_object<NHiTSForecasterObject>},
    Member{nullptr, "NeuralPanelForecaster", &type_object<NeuralPanelForecasterObject>},
    Member{nullptr, "LaneNeuralPanelForecaster", &type_object<LaneNeuralPanelForecasterObject>},
    Member{nullptr, "AutoForecastModel", &type_object<AutoForecastModelObject>},
    Member{nullptr, "ZandrelLagForecaster", &type_object<ZandrelLagForecasterObject>},
    Member{nullptr, "ZandrelDirectForecaster", &type_object<ZandrelDirectForecasterObject>},
    Member{nullptr, "RectifiedRecursiveForecaster", &type_object<RectifiedRecursiveForecasterObject>},
    Member{nullptr, "WeightedEnsembleForecaster", &type_object<WeightedEnsembleForecasterObject>},
    Member{nullptr, "NeuralEmbeddingFeatures", &type_object<NeuralEmbeddingFeaturesObject>},
    Member{nullptr, "GraphSageEncoder", &type_object<GraphSageEncoderObject>},
    Member{nullptr, "Node2VecEncoder", &type_object<Node2VecEncoderObject>},
    Member{nullptr, "StandaloneNeuralEmbeddingRegressor", &type_object<StandaloneNeuralEmbeddingRegressorObject>},
    Member{nullptr, "StandaloneNode2VecRegressor", &type_object<StandaloneNode2VecRegressorObject>},
    Member{nullptr, "StandaloneGraphSageRegressor", &type_object<StandaloneGraphSageRegressorObject>},
    Member{nullptr, "StandaloneHeteroGraphSageRegressor", &type_object<StandaloneHeteroGraphSageRegressorObject>},
    Member{nullptr, "StandaloneHinSageRegressor", &type_object<StandaloneHinSageRegressorObject>},
    Member{nullptr, "StandaloneNode2VecLinkPredictor", &type_object<StandaloneNode2VecLinkPredictorObject>},
    Member{nullptr, "StandaloneGraphSageLinkPredictor", &type_object<StandaloneGraphSageLinkPredictorObject>},
    Member{nullptr, "StandaloneHeteroGraphSageLinkPredictor", &type_object<StandaloneHeteroGraphSageLinkPredictorObject>},
    Member{nullptr, "StandaloneHinSageLinkPredictor", &type_object<StandaloneHinSageLinkPredictorObject>},
    Member{nullptr, "HeteroGraphSageEncoder", &type_object<HeteroGraphSageEncoderObject>},
    Member{nullptr, "HinSageEncoder", &type_object<HinSageEncoderObject>},
    function_member(kalman_function_entries[0]),  // utility_kalman_filter
    function_member(kalman_function_entries[1]),  // utility_local_level_kalman_filter
    function_member(forecast_utility_function_entries[0]), // utility_intermittent_demand_forecast
    function_member(kriging_function_entries[0]), // utility_ordinary_kriging_predict
    function_member(kriging_function_entries[1]), // utility_ordinary_kriging_predict_detailed
    function_member(kriging_function_entries[2]), // utility_ordinary_kriging_leave_one_out
    function_member(kriging_function_entries[3]), // utility_empirical_variogram
    function_member(kriging_function_entries[4]), // utility_fit_ordinary_kriging_variogram
    function_member(kriging_function_entries[5]), // utility_ordinary_kriging_leave_one_out_diagnostics
    function_member(utility_series_forecast_entry),
    function_member(graph_compute_directional_features_entry),
    function_member(graph_validate_directed_metapath_entry),
    function_member(graph_materialize_source_target_pair_nodes_entry),
    function_member(forecast_metric_function_entries[0]), // rmsse_scale_value
    function_member(forecast_metric_function_entries[1]), // wrmsse_value
    function_member(forecast_metric_function_entries[2]), // aggregate_equal_level_wrmsse_value
    function_member(forecast_metric_function_entries[3]), // ordered_nonnegative_weights_value
    function_member(forecast_metric_function_entries[4]), // competition_forecast_metrics_value
    function_member(forecast_candidate_function_entries[0]), // forecast_candidate_choice_value
    function_member(forecast_candidate_function_entries[1]), // forecast_validation_unavailable_candidate_choice_value
    function_member(forecast_candidate_function_entries[2]), // forecast_candidate_validation_cutoff_indices_value
    function_member(forecast_candidate_function_entries[3]), // forecast_magnitude_guard_allows_value
    function_member(forecast_candidate_function_entries[4]), // forecast_requires_lag_spine_value
    function_member(forecast_candidate_function_entries[5]), // forecast_seasonal_naive_candidate_value
    function_member(forecast_candidate_function_entries[6]), // forecast_trend_candidate_value
    function_member(forecast_candidate_function_entries[7]), // forecast_calendar_profile_candidate_value
    function_member(forecast_candidate_function_entries[8]), // forecast_validation_ensemble_weights_value
    function_member(forecast_candidate_function_entries[9]), // forecast_shared_candidate_names_value
    function_member(forecast_candidate_function_entries[10]), // forecast_selectable_candidate_names_value
    function_member(forecast_candidate_function_entries[11]), // forecast_include_autostats_candidate_value
    function_member(forecast_candidate_function_entries[12]), // forecast_candidate_complexity_rank_value
    function_member(forecast_candidate_function_entries[13]), // forecast_native_auto_raw_candidate_is_confident_value
    function_member(forecast_candidate_function_entries[14]), // forecast_lag_origin_consistency_guard_value
    function_member(forecast_candidate_function_entries[15]), // forecast_relative_loss_displacement_allowed_value
    function_member(forecast_candidate_function_entries[16]), // forecast_stable_magnitude_candidate_choice_value
    function_member(forecast_candidate_function_entries[17]), // forecast_proportional_total_reconciliation_value
    function_member(forecast_candidate_function_entries[18]), // forecast_hierarchy_reconcile_value
    function_member(forecast_candidate_function_entries[19]), // forecast_weighted_blend_candidate_value
    function_member(prob_function_entries[0]), // prob_pinball_loss_value
    function_member(prob_function_entries[1]), // prob_interval_coverage_value
    function_member(prob_function_entries[2]), // prob_mean_interval_width_value
    function_member(prob_function_entries[3]), // prob_brier_score_value
    function_member(prob_function_entries[4]), // prob_crps_approximation_value
    function_member(prob_function_entries[5]), // prob_weighted_interval_score_value
    function_member(prob_function_entries[6]), // prob_pit_bins_value
    function_member(prob_function_entries[13]), // prob_conditional_flow_fit_value
    function_member(prob_function_entries[14]), // prob_conditional_flow_predict_value
    function_member(prob_function_entries[15]), // prob_diffusion_scenario_generate_value
    function_member(prob_function_entries[7]), // prob_split_conformal_residual_quantile_value
    function_member(prob_function_entries[8]), // prob_weighted_conformal_residual_quantile_value
    function_member(prob_function_entries[9]), // prob_group_conformal_residual_quantiles_value
    function_member(prob_function_entries[10]), // prob_rolling_origin_conformal_residual_quantiles_value
    function_member(prob_function_entries[11]), // prob_nearest_conformal_residual_quantiles_value
    function_member(prob_function_entries[12]), // prob_benchmark_calibration_report_fields_value
    function_member(portfolio_summary_value_entry),
    function_member(extreme_portfolio_decisions_value_entry),
    function_member(rank_hit_rates_value_entry),
    function_member(rank_buckets_value_entry),
    function_member(rank_scored_assets_value_entry),
    function_member(rank_portfolio_summary_value_entry),
    function_member(rank_portfolio_decision_loss_value_entry),
    function_member(rank_probability_calibration_value_entry),
    function_member(calibrated_rank_bucket_probabilities_value_entry),
    function_member(sequence_function_entries[0]), // sequence_validate_value
    function_member(sequence_function_entries[1]), // sequence_state_space_value
    function_member(sequence_function_entries[2]), // sequence_reference_path_viterbi_value
    function_member(sequence_function_entries[3]), // sequence_reference_path_posterior_mean_value
    function_member(sequence_function_entries[4]), // sequence_blend_value
    function_member(sequence_function_entries[5]), // sequence_validate_oof_meta_training_value
    function_member(sequence_function_entries[6]), // sequence_generate_group_oof_candidate_rows_value
    function_member(sequence_function_entries[7]), // sequence_group_error_summary_value
    function_member(h3_normalize_id_text_entry),
    function_member(s2_normalize_id_text_entry),
    function_member(h3_normalize_resolution_value_entry),
    function_member(s2_normalize_level_value_entry),
    function_member(geo_normalize_coordinate_value_entry),
    function_member(geo_clockwise_bearing_unit_vector_value_entry),
    function_member(geo_initial_bearing_unit_vector_latlng_value_entry),
    function_member(geo_route_feature_vector_value_entry),
    function_member(geo_radial_anchor_distances_value_entry),
    function_member(geo_route_feature_rows_value_entry),
    function_member(geo_clockwise_bearing_unit_vector_rows_value_entry),
    function_member(geo_initial_bearing_unit_vector_rows_latlng_value_entry),
    function_member(geo_rbf_anchor_features_value_entry),
    function_member(geo_radial_anchor_distance_rows_value_entry),
    function_member(geo_rbf_anchor_feature_rows_value_entry),
    function_member(geo_local_frame_features_value_entry),
    function_member(geo_local_frame_feature_rows_value_entry),
    function_member(h3_validate_parent_resolutions_value_entry),
    function_member(s2_validate_parent_levels_value_entry),
    function_member(h3_scaffold_parent_id_value_entry),
    function_member(h3_expand_sparse_set_value_entry),
    function_member(geo_assemble_sparse_row_value_entry),
    function_member(geo_assemble_sparse_column_value_entry),
    function_member(geo_assemble_route_sparse_rows_value_entry),
    function_member(geo_validate_equal_row_count_value_entry),
    function_member(geo_causal_synthetic_did_summary_entry),
    function_member(geo_causal_design_summary_entry),
    function_member(geo_causal_spatial_placebos_entry),
    function_member(geo_causal_spillover_diagnostics_entry),
    function_member(geo_causal_representation_report_value_entry),
    function_member(weighted_overlay_entry),
    function_member(forecast_utility_function_entries[1]), // forecast_parse_frequency
    function_member(forecast_metric_function_entries[5]), // forecast_evaluate_metrics
    function_member(graph_st_available_backends_value_entry),
    function_member(geostats_empirical_semivariogram_value_entry),
    function_member(geostats_directional_lane_distance_matrix_value_entry),
    function_member(geostats_deterministic_neighbors_value_entry),
    function_member(geostats_fit_variogram_wls_value_entry),
    function_member(deep_function_entries[0]), // deep_response_curve_fit_value
    function_member(deep_function_entries[1]), // deep_response_curve_predict_value
    function_member(deep_function_entries[2]), // deep_event_outcome_fit_value
    function_member(deep_function_entries[3]), // deep_event_outcome_predict_value
    function_member(deep_directional_pair_entries[0]),
    function_member(deep_directional_pair_entries[1]),
    function_member(deep_directional_pair_entries[2]),
    function_member(deep_function_entries[4]), // deep_service_residual_fit_value
    function_member(deep_function_entries[5]), // deep_service_residual_predict_value
    function_member(deep_available_backends_value_entry),
    function_member(accelerator_capabilities_value_entry),
    function_member(accelerator_dispatch_report_value_entry),
    function_member(accelerator_dense_layer_value_entry),
    function_member(accelerator_affine_scores_value_entry),
    function_member(accelerator_csr_diffusion_value_entry),
    function_member(accelerator_graph_smooth_value_entry),
    function_member(accelerator_csr_diffusion_backward_value_entry),
    function_member(accelerator_csr_row_softmax_value_entry),
    function_member(accelerator_csr_row_softmax_backward_value_entry),
    function_member(accelerator_layer_norm_value_entry),
    function_member(accelerator_pair_sigmoid_scores_value_entry),
    function_member(accelerator_adamw_step_value_entry),
    function_member(accelerator_scalar_graph_value_entry),
    function_member(accelerator_scalar_graph_train_step_value_entry),
    function_member(accelerator_train_tanh_mlp_value_entry),
    function_member(accelerator_pairwise_squared_distances_value_entry),
    function_member(accelerator_workload_decision_value_entry),
    function_member(deep_backend_dispatch_report_value_entry),
    function_member(decision_function_entries[0]), // deep_constrained_decision_select_value
    function_member(decision_function_entries[1]), // deep_choice_set_transformer_report_value
    function_member(deep_temporal_entity_entries[0]),
    function_member(deep_temporal_entity_entries[1]),
    function_member(decision_function_entries[2]), // deep_graph_neural_operator_predict_value
    function_member(decision_function_entries[3]), // deep_neural_operator_synthetic_benchmark_value
};

// Pairs the module definition with kMembers. The order field starts empty and is filled in at init
// before module_entry reads it. Indexed members such as prob_function_entries[13] pick the array
// element by index alone; the names trailing those lines are only comments. If an entry array is
// reordered in its own file, the function registered at that position changes without any change
// here. kMembers also does not list these arrays in index order: prob_function_entries 13 to 15
// come before 7, and forecast_utility_function_entries[1] is far from [0].
ModuleTable native_table{&native_module, kMembers, {}};

} // namespace

// CPython finds the init function by the name PyInit_ followed by the module name, so renaming
// "_native" in native_module also requires renaming this function.
PyMODINIT_FUNC PyInit__native() {
    // Must run before module_entry, because registration reads this order. Each call assigns the
    // same span again.
    native_table.order = native_member_order();
    // Runs on each call of the init function, before module_entry builds the module and registers
    // its members.
    locate_webgpu_library();
    // Returns what module_entry returns. Under CPython's convention, a null return with an
    // exception set makes the import fail.
    return module_entry(native_table);
}
