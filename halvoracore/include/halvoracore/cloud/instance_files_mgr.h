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
    // The studio's part of a node's secure session, in the 0700 folder
    // <uuid>.certs: rootCA.pem and app_user.pem (0600), and where the node's
    // key pair is kept. Raises RuntimeError, ValueError for a uuid that is
    // no node id.
    void save_certificates(const QString& uuid, const QString& srv_rootCA_pem, const QString& app_user_pem,
                           const QString& key_pair_full_path);
    // Removes that folder, only inside the nodes' folder; the key pair stays.
    static void remove_certificates(const QString& uuid);
    static QString certs_dir(const QString& uuid);
    // Where the key pair of an AWS node is kept: as saved with its
    // certificates, else beside its folder.
    static QString key_pair_path(const QString& uuid);
    // Written whole under a temporary name and renamed; mode 0600 from the
    // start, never readable by others. Raises RuntimeError.
    static void write_private_file(const QString& path, const QByteArray& data);
    static bool is_host_name(const QString& dns);
};

}  // namespace halvoracore
