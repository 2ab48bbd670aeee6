#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <functional>
#include <vector>

namespace testsupport {

// A loopback listener that hands each accepted socket descriptor over untouched, as the host's listener does.
class DescriptorServer : public QTcpServer {
public:
    DescriptorServer() { listen(QHostAddress::LocalHost, 0); }
    std::vector<qintptr> descriptors;
    // When set, takes each accepted descriptor instead of the list.
    std::function<void(qintptr)> onConnection;

protected:
    void incomingConnection(qintptr descriptor) override {
        if (onConnection) onConnection(descriptor);
        else descriptors.push_back(descriptor);
    }
};

}  // namespace testsupport
