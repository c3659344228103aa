/*
 * Collects limits, window sizes, label texts and wait times as static members that callers read as
 * AppDef::NAME, since the deleted constructor rules out an object. Flags and numbers are constexpr
 * and work in static_assert and if constexpr; texts are inline QString objects, which can't be
 * used there. One definition serves each source file that includes the header.
 */
#pragma once
// Application-wide constants, fixed at load time and never written.
#include <QString>

class AppDef {
public:
    AppDef() = delete;

    // A compile-time flag like WARN_WHILE_GUI_CLOSING and TRACE_MEMORY: it can't be switched at
    // run time, and the AppDef test has a static_assert that all three are false, so turning one
    // on stops that test from building.
    static constexpr bool DEBUG = false;
    static inline const QString APP_VERSION = QStringLiteral("22.4.21");
    static constexpr bool WARN_WHILE_GUI_CLOSING = false;
    static constexpr bool TRACE_MEMORY = false;
    // Must stay a double: as an int, 0.5 would become 0. The AppDef test checks the type at
    // compile time.
    static constexpr double DONT_PREVIEW_IF_LOAD_TIME_LESS_THAN_SECS = 0.5;
    static constexpr int COPY_ROWS_ASK_IF_BIGGER = 100000;
    static inline const QString TAB_WIDGET_NAME_PREFIX = QStringLiteral("tabwidget_");
    static constexpr int MAX_OPEN_WS = 100;
    static constexpr int ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK = 100;
    static constexpr int STATUS_DISPLAY_LETTER_PER_MSEC = 90;
    static constexpr int ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN = 50;
    static constexpr int MAX_UNIQUE_VALUES_TO_GET = 50000;
    static constexpr int MAIN_WIN_DEF_WIDTH = 1400;
    static constexpr int MAIN_WIN_DEF_HEIGHT = 800;
    static constexpr int TBL_VIEW_FONT_SIZE_INCREMENT = 0;
    static constexpr int TBL_VIEW_VERTICAL_HEADER_INCREMENT = 10;
    static inline const QString GRAPH_HIST = QStringLiteral("Histogram");
    static inline const QString GRAPH_PLOT = QStringLiteral("Plot");
    static inline const QString GRAPH_BAR = QStringLiteral("Bar");
    static inline const QString GRAPH_BARH = QStringLiteral("Horizontal Bar");
    static inline const QString GRAPH_SCATTER = QStringLiteral("Scatter Plot");
    static constexpr double GRAPH_HIST_R_WIDTH = 0.7;
    static inline const QString GRAPH_SCATTER_SIZE_LOC = QStringLiteral("lower right");
    static inline const QString GRAPH_SCATTER_COLOR_LOC = QStringLiteral("upper left");
    static constexpr double GRAPH_MULTI_LAYER_ALPHA = 0.9;
    static constexpr int GRAPH_FIG_SIZE_WIDTH = 8;
    static constexpr int GRAPH_FIG_SIZE_HEIGHT = 6;
    static constexpr int GRAPH_MATPLOTLIB_CHUNK_SIZE = 5000;
    static constexpr int M_HIST_MAX_WIDTH = 200;
    static constexpr int M_HIST_MIN_WIDTH = 50;
    static constexpr int M_HIST_WITH_LABELS_MAX_WIDTH = 300;
    static constexpr int M_HIST_MIN_MAX_HEIGHT = 52;
    static constexpr int M_HIST_TOOL_TIP_DURATION = 60000;
    static constexpr int MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME = 50;
    static inline const QString FORMULA_MISSING_PARAM_PLACEHOLDER = QStringLiteral("___");
    static constexpr int EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT = 50000;
    // The trailing space belongs to the value: the prefix plus 3 reads "Node 3".
    static inline const QString CLOUD_INSTANCE_DEFAULT_NAME_PREFIX = QStringLiteral("Node ");
    // Named in milliseconds, while SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC below is named in seconds, so
    // the two can't feed the same timer call without a conversion.
    static constexpr int SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC = 1000;
    static constexpr int SLEEP_TO_RECHECK_PROFILE = 3;
    static constexpr int SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = 2;
    static constexpr int MAX_RECOMMENDED_ROWS_TO_SAVE = 50000;
    static inline const QString HELP_TAB_NAME = QStringLiteral("Docs");
    static constexpr int RECOMMENDED_TRAINING_SIZE = 100000;
    static constexpr int RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL = 100;
    static constexpr int CHECK_IF_MODEL_COMPLETED_SEC = 5;
    static constexpr int MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED = 10;
    static constexpr int TAB_ID_EXPLORE = 0;
    static constexpr int TAB_ID_CLOUD = 1;
};
