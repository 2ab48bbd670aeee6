// A small Qt 6 window for the accessibility tests: a "Save" button that changes the status label to "saved" and
// an entry holding "abc". Prints "ready" once shown, then "saved". The first argument is the window title.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

int main(int argc, char** argv) {
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("a11y test"));
    auto* layout = new QVBoxLayout(&window);
    auto* button = new QPushButton(QStringLiteral("Save"));
    auto* status = new QLabel(QStringLiteral("idle"));
    auto* entry = new QLineEdit(QStringLiteral("abc"));
    layout->addWidget(button);
    layout->addWidget(status);
    layout->addWidget(entry);
    QObject::connect(button, &QPushButton::clicked, [status] {
        status->setText(QStringLiteral("saved"));
        std::puts("saved");
        std::fflush(stdout);
    });
    window.resize(360, 200);
    window.move(200, 150);
    window.show();
    QTimer::singleShot(300, [&] {
        window.activateWindow();
        entry->setFocus();
        entry->end(false);
        std::puts("ready");
        std::fflush(stdout);
    });
    return app.exec();
}
