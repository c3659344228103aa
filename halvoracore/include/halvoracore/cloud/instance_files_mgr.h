#pragma once
// The files the studio keeps beside a node's folder in ~/.halvora/nodes/.
#include <QString>

namespace halvoracore {

class InstanceFilesManager {
public:
    // A script (mode 0700) that opens a shell on the node when run in a
    // terminal, and its path. A node of this machine gets a login shell in
    // its home with HOME set to it, as ssh to that machine would give; any
    // other node `ssh -i <its key> ubuntu@<dns>`, then an interactive shell.
    // ValueError "Not a host name: <dns>" for such a node whose dns is none.
    QString save_ssh_connection_file(const QString& uuid, const QString& dns);
    // Where the key pair of an AWS node is kept.
    static QString key_pair_path(const QString& uuid);
    static bool is_host_name(const QString& dns);
};

}  // namespace halvoracore
