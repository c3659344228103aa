#pragma once
// The icons of GlyphStore: X(name, image, dark-theme image), paths below
// ":/rc/img/". Kept in one list so that fields, accessors, caches and the
// reset cannot drift apart.

// Built together by reset_icons(), in this order. halvora_icon is built from
// its path; the others start empty and get their image added.
#define HALVORA_EAGER_ICONS(X)                                                      \
    X(halvora, "halvora.png", "halvora.png")                                       \
    X(open, "toolbar/open.png", "toolbar/open.png")                                \
    X(save, "toolbar/save.png", "toolbar/save.png")                                \
    X(export_data, "toolbar/export.png", "toolbar/export.png")                     \
    X(close, "toolbar/close.png", "toolbar/close.png")                             \
    X(cloud, "toolbar/cloud.png", "toolbar/cloud.png")                             \
    X(explore, "toolbar/data_lake.png", "toolbar/data_lake.png")                   \
    X(settings, "toolbar/settings.png", "toolbar/settings.png")                    \
    X(help, "toolbar/help.png", "toolbar/help.png")                                \
    X(txt, "mini/abc.png", "mini/abc_dark.png")                                    \
    X(int, "mini/hashtag.png", "mini/hashtag_dark.png")                            \
    X(float, "mini/hashtag2.png", "mini/hashtag2_dark.png")                        \
    X(date, "mini/clock.png", "mini/clock_dark.png")                               \
    X(bool, "mini/check.png", "mini/check_dark.png")                               \
    X(sampling_all, "mini/sampling-all.png", "mini/sampling-all_dark.png")         \
    X(sampling_top, "mini/sampling-top.png", "mini/sampling-top_dark.png")         \
    X(sampling_bottom, "mini/sampling-bottom.png", "mini/sampling-bottom_dark.png") \
    X(sampling_random, "mini/sampling-random.png", "mini/sampling-random_dark.png")

// Built on first read and cached until the next reset_icons().
#define HALVORA_LAZY_ICONS(X)                                                            \
    X(err, "error.png", "error.png")                                                    \
    X(analyze, "toolbar/bar-chart.png", "toolbar/bar-chart.png")                        \
    X(graph, "toolbar/line-chart.png", "toolbar/line-chart.png")                        \
    X(data_prep, "toolbar/dataprep.png", "toolbar/dataprep.png")                        \
    X(back, "toolbar/back.png", "toolbar/back.png")                                     \
    X(steps, "toolbar/steps.png", "toolbar/steps.png")                                  \
    X(delete_columns, "toolbar/delete_column.png", "toolbar/delete_column.png")         \
    X(rename_columns, "toolbar/rename_column.png", "toolbar/rename_column.png")         \
    X(join, "toolbar/join.png", "toolbar/join.png")                                     \
    X(activity_log, "toolbar/activity_log.png", "toolbar/activity_log.png")             \
    X(formula, "toolbar/function.png", "toolbar/function.png")                          \
    X(groupby_columns, "toolbar/tree.png", "toolbar/tree.png")                          \
    X(split_column, "toolbar/split_column.png", "toolbar/split_column.png")             \
    X(move_left_column, "toolbar/move_left.png", "toolbar/move_left.png")               \
    X(move_right_column, "toolbar/move_right.png", "toolbar/move_right.png")            \
    X(one_hot, "toolbar/one_hot.png", "toolbar/one_hot.png")                            \
    X(categorical_map, "toolbar/categorical.png", "toolbar/categorical.png")            \
    X(missing, "toolbar/missing.png", "toolbar/missing.png")                            \
    X(convert_column_type, "toolbar/convert-type.png", "toolbar/convert-type.png")      \
    X(copy, "toolbar/copy.png", "toolbar/copy.png")                                     \
    X(paste, "toolbar/paste.png", "toolbar/paste.png")                                  \
    X(reload, "toolbar/refresh.png", "toolbar/refresh.png")                             \
    X(launch, "toolbar/launch.png", "toolbar/launch.png")                               \
    X(start, "toolbar/play.png", "toolbar/play.png")                                    \
    X(restart, "toolbar/restart.png", "toolbar/restart.png")                            \
    X(reset, "toolbar/reset.png", "toolbar/reset.png")                                  \
    X(stop, "toolbar/stop.png", "toolbar/stop.png")                                     \
    X(terminate, "toolbar/delete.png", "toolbar/delete.png")                            \
    X(node_log, "toolbar/activity_log.png", "toolbar/activity_log.png")                 \
    X(ssh, "toolbar/ssh.png", "toolbar/ssh.png")                                        \
    X(toggle_visible_column, "toolbar/hide_column.png", "toolbar/hide_column.png")      \
    X(filter_column, "toolbar/filter.png", "toolbar/filter.png")                        \
    X(filter_to_show, "mini/filter_green.png", "mini/filter_green.png")                 \
    X(filter_to_remove, "mini/filter_red.png", "mini/filter_red.png")                   \
    X(sort_column, "toolbar/sort.png", "toolbar/sort.png")                              \
    X(sort_asc, "mini/sort_asc.png", "mini/sort_asc.png")                               \
    X(sort_desc, "mini/sort_desc.png", "mini/sort_desc.png")                            \
    X(change_value, "mini/pencil.png", "mini/pencil.png")                               \
    X(undo, "mini/undo.png", "mini/undo.png")                                           \
    X(redo, "mini/redo.png", "mini/redo.png")                                           \
    X(profile, "toolbar/profile.png", "toolbar/profile.png")                            \
    X(quick_stats, "toolbar/bellcurve.png", "toolbar/bellcurve.png")                    \
    X(quick_pivot, "toolbar/pivot-table.png", "toolbar/pivot-table.png")                \
    X(model, "toolbar/crystal-ball.png", "toolbar/crystal-ball.png")                    \
    X(predict, "toolbar/wizard.png", "toolbar/wizard.png")                              \
    X(code, "logos/python_logo.png", "logos/python_logo.png")                           \
    X(export_code, "toolbar/python.png", "toolbar/python.png")                          \
    X(xl_prep, "toolbar/excel.png", "toolbar/excel.png")                                \
    X(test, "toolbar/play.png", "toolbar/play.png")                                     \
    X(checked, "toolbar/checked.png", "toolbar/checked.png")                            \
    X(cancel, "toolbar/cancel.png", "toolbar/cancel.png")                               \
    X(upload, "toolbar/upload.png", "toolbar/upload.png")                               \
    X(download, "toolbar/download.png", "toolbar/download.png")                         \
    X(run_script, "toolbar/script.png", "toolbar/script.png")                           \
    X(new_folder, "toolbar/new_folder.png", "toolbar/new_folder.png")                   \
    X(install_driver, "toolbar/install_driver.png", "toolbar/install_driver.png")       \
    X(jupyter, "logos/jupyter_logo.png", "logos/jupyter_logo.png")                      \
    X(mlflow, "toolbar/mlflow.png", "toolbar/mlflow.png")                               \
    X(airflow, "logos/airflow_logo.png", "logos/airflow_logo.png")                      \
    X(table_mini, "mini/table_black.png", "mini/table_white.png")                       \
    X(folder_mini, "mini/folder.png", "mini/folder.png")                                \
    X(notebook_mini, "mini/notebook.png", "mini/notebook.png")                          \
    X(script_mini, "mini/script.png", "mini/script.png")                                \
    X(python_mini, "mini/python.png", "mini/python.png")                                \
    X(other_mini, "mini/other.png", "mini/other.png")                                   \
    X(browser, "browser.png", "browser.png")                                            \
    X(formula_math, "formula/calculator.png", "formula/calculator_light.png")           \
    X(formula_text, "formula/text.png", "formula/text_light.png")                       \
    X(formula_statistics, "formula/statistics.png", "formula/statistics_light.png")     \
    X(formula_datetime, "formula/calendar.png", "formula/calendar_light.png")           \
    X(formula_logic, "formula/logical.png", "formula/logical_light.png")                \
    X(formula_udf, "formula/udf.png", "formula/udf_light.png")                          \
    X(graph_plot, "graph/plot.png", "graph/plot.png")                                   \
    X(graph_bar, "graph/bar.png", "graph/bar.png")                                      \
    X(graph_barh, "graph/barh.png", "graph/barh.png")                                   \
    X(graph_hist, "graph/histogram.png", "graph/histogram.png")                         \
    X(graph_scatter, "graph/scatter.png", "graph/scatter.png")                          \
    X(mini_check, "mini/check.png", "mini/check_dark.png")                              \
    X(mini_link, "mini/link.png", "mini/link_dark.png")
