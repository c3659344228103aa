#pragma once
// Stops a node, after closing the studio's tunnels to it.
#include "fleet_page/node_op_thread.h"

class StopNodeThread : public NodeOpThread {
public:
    using NodeOpThread::NodeOpThread;

protected:
    void _run() override;
};
