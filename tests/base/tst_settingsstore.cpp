#include "base/settingsstore.h"
#include "support/testsupport.h"

#include <QFile>
#include <QSemaphore>
#include <QSettings>

#include <chrono>
#include <future>
#include <memory>

namespace {

std::unique_ptr<QSettings> storeWith(const QString& key, const QVariant& value)
{
    auto s = std::make_unique<QSettings>(settingsstore::kOrganisation, settingsstore::kApplication);
    s->setValue(key, value);
    return s;
}

QByteArray fileOf(const QSettings& s)
{
    QFile file(s.fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestSettingsStore : public QObject {
    Q_OBJECT
private slots:
    void slowWriteHoldsNoCaller();
};

// A write stuck on the disk (held here in its after-write step) holds
// neither the thread that hands over the next one nor the readers: they see
// the newest values at once, and the file ends with the last value written.
void TestSettingsStore::slowWriteHoldsNoCaller()
{
    testsupport::ScopedTestHome home;
    QSemaphore diskBusy;
    QSemaphore writerHeld;
    settingsstore::syncInBackground(storeWith("ui_language", "zh"), [&](QSettings&) {
        writerHeld.release();
        diskBusy.acquire();
    });
    QVERIFY(writerHeld.tryAcquire(1, kEventuallyMs));

    // Handed over from a thread of their own, so a hand-over that waited
    // for the held write fails here instead of hanging the test.
    std::future<void> handOver = std::async(std::launch::async, [] {
        settingsstore::syncInBackground(storeWith("ui_language", "en"));
        settingsstore::syncInBackground(storeWith("output/gain", 150));
    });
    const bool handedOver = handOver.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!handedOver) {
        diskBusy.release();
        handOver.wait();
    }
    QVERIFY2(handedOver, "the hand-over waited for the write on the disk");
    QSettings reader(settingsstore::kOrganisation, settingsstore::kApplication);
    QCOMPARE(reader.value("ui_language").toString(), QStringLiteral("en"));
    QCOMPARE(reader.value("output/gain").toInt(), 150);

    diskBusy.release();
    settingsstore::waitForBackgroundSyncs();
    const QByteArray written = fileOf(reader);
    QVERIFY2(written.contains("ui_language=en"), written.constData());
    QVERIFY2(written.contains("gain=150"), written.constData());
}

QUORB_TEST_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
