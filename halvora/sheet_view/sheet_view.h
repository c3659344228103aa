#pragma once
// The worksheet tab: a data frame loaded from a connection configuration.
#include <QPointer>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include <halvoracore/df_handle.h>

#include "tab/tab.h"

class QLabel;
class QThread;
namespace halvoracore {
class CloudNode;
class ConnConf;
class EngConf;
class WorksheetManager;
}  // namespace halvoracore

class SheetView : public Tab {
public:
    using LoadFinishedHandler = std::function<void(bool success)>;

    ~SheetView() override;

    // Starts the load job and returns true; the outcome is reported by the
    // tab itself when the job ends.
    bool open(const QVariantMap& open_dict = QVariantMap()) override;
    void set_tab_name(const QString& value) override;
    void copy() override;
    void save(const QVariant& mode) override;
    void delete_tab() override;
    std::pair<std::optional<QStringList>, std::optional<QList<QAction*>>> get_tab_name_right_click_actions() override;

    QStringList get_selected_columns(bool err_if_not_selected = true, bool visible_column_needed = true);
    void apply_custom_code(const QString& custom_code);
    void on_delete_column();

    // Called once when the load job ends, successful or not, on the GUI thread.
    void add_load_finished_handler(LoadFinishedHandler handler);
    bool load_finished() const { return load_finished_; }

    halvoracore::DataFrameHandle data_frame() const { return df_; }
    QStringList column_names() const;
    // The columns' dtypes as pandas names them.
    QStringList column_types() const;

    std::shared_ptr<halvoracore::ConnConf> conn_conf;
    std::shared_ptr<halvoracore::CloudNode> node;
    std::shared_ptr<halvoracore::EngConf> node_eng_conf;
    std::shared_ptr<halvoracore::WorksheetManager> wsm;
    bool changed = false;
    // Custom code handed over for the step runner, oldest first.
    QStringList applied_custom_code;
    QStringList selected_columns;

protected:
    friend class Tab;
    SheetView(int tab_id, const QString& tab_name, RuntimeContext* runtime_context,
              std::shared_ptr<halvoracore::ConnConf> conn_conf, std::shared_ptr<halvoracore::CloudNode> node = nullptr,
              std::shared_ptr<halvoracore::EngConf> node_eng_conf = nullptr, TabState state = TabState::UNKNOWN);
    void _create_widgets() override;
    void _create_actions() override;

private:
    void on_load_done_(bool success, const halvoracore::DataFrameHandle& df, const QString& error);
    void update_label_();

    QPointer<QLabel> label_;
    // A plain pointer, nulled when the job is gone: the base reads its slots
    // after this class's members are destroyed.
    QPointer<QThread> load_thread;
    halvoracore::DataFrameHandle df_;
    bool load_finished_ = false;
    std::vector<LoadFinishedHandler> load_finished_handlers_;
};
Q_DECLARE_METATYPE(SheetView*)
