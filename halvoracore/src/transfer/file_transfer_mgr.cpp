#include "halvoracore/transfer/file_transfer_mgr.h"

namespace halvoracore {

namespace {
[[maybe_unused]] const bool registered = [] {
    qRegisterMetaType<FileTransferDef>("halvoracore::FileTransferDef");
    return true;
}();

QString side(const CloudNodePtr& node, const ConnConfPtr& conf) {
    if (node) return node->short_desc();
    if (conf) return HLVConnNames::get_name(conf->conn_type);
    return HLVConnNames::get_name(HLVConn::LOCAL_FILE);
}
}  // namespace

QString FileTransferDef::source_text() const {
    return side(source_node, source_conn_conf) + QStringLiteral(": ") + source_path_list.join(QStringLiteral(", "));
}

QString FileTransferDef::target_text() const {
    return side(target_node, target_conn_conf) + QStringLiteral(": ") + target_dir_path;
}

}  // namespace halvoracore
