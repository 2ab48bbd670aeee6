#pragma once

#include <QHostAddress>
#include <QTcpServer>

#include <vector>

namespace testsupport {

// A loopback listener that hands each accepted socket descriptor over untouched, as the host's listener does.
class DescriptorServer : public QTcpServer {
public:
    DescriptorServer() { listen(QHostAddress::LocalHost, 0); }
    std::vector<qintptr> descriptors;

protected:
    void incomingConnection(qintptr descriptor) override { descriptors.push_back(descriptor); }
};

}  // namespace testsupport
