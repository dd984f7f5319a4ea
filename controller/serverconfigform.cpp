#include "controller/serverconfigform.h"

#include "data/serverevent.h"
#include "foundation/concentration.h"
#include "foundation/datafolder.h"
#include "foundation/emailsettings.h"
#include "foundation/qtutils.h"
#include "foundation/settings.h"
#include "foundation/webusers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTimeZone>
#include <QVBoxLayout>

#include <cmath>

namespace Quorvel {
namespace Server {
namespace Controller {

namespace {

constexpr int kImageDaysMax = 365;
constexpr int kLogDaysMax = 99;

bool HasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

void ShowError(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QObject::tr("Error"), text, QMessageBox::Ok);
    box.exec();
}

} // namespace

struct TQVSCServerConfigForm::TUi
{
    // Device server
    QSpinBox *sbDeviceServerPortNo;
    QCheckBox *cbDeviceServerEncrypted;
    QLineEdit *leDevicePrivateKey;
    QPushButton *pbDevicePrivateKey;
    QLineEdit *leDeviceCertificate;
    QPushButton *pbDeviceCertificate;
    QLineEdit *leSharedKey;
    QCheckBox *cbAutoAddDevices;
    QCheckBox *cbDownloadPhotos;
    // Web server
    QCheckBox *cbWebServerEnabled;
    QSpinBox *sbWebServerPortNo;
    QCheckBox *cbWebServerSSLEnabled;
    QSpinBox *sbWebServerSSLPortNo;
    QLineEdit *leHTTPPrivateKey;
    QPushButton *pbHTTPPrivateKey;
    QLineEdit *leHTTPCertificate;
    QPushButton *pbHTTPCertificate;
    QCheckBox *cbHTTPAuthenticate;
    QLineEdit *leHTTPUsername;
    QLineEdit *leHTTPPassword;
    QLabel *lHTTPAuthWarning;
    // SMTP
    QCheckBox *cbEmailEnable;
    QLineEdit *leSMTPAddress;
    QSpinBox *sbSMTPPortNo;
    QLineEdit *leSMTPUsername;
    QLineEdit *leSMTPPassword;
    QLineEdit *leSMTPFrom;
    QCheckBox *cbSMTPAuthenticate;
    QComboBox *cbSMTPEncryption;
    // Event log
    QComboBox *cbEventLogEmailLevel;
    QLineEdit *leEventSubject;
    QListWidget *lwEventLogToAddresses;
    QLineEdit *leToAddressInput;
    QPushButton *pbAddToAddress;
    QPushButton *pbRemoveToAddress;
    // Misc
    QComboBox *cbUnitsOfMeasure;
    QDoubleSpinBox *sbResultLimit;
    QCheckBox *cbFollowUpEmailEnable;
    QSpinBox *sbFollowUpEmailPeriod;
    QListWidget *lwTimezones;
    QComboBox *cbTimezoneList;
    QPushButton *pbAddTimezone;
    QPushButton *pbRemoveTimezone;
    QComboBox *cbSystemTimezone;
    // Maintenance
    QTimeEdit *teMaintenanceTime;
    QCheckBox *cbEmailStatus;
    QCheckBox *cbRemoveOldImages;
    QSpinBox *sbDaysToKeepImages;
    QCheckBox *cbRemoveOldDeviceLogs;
    QSpinBox *sbDaysToKeepDeviceLogs;
    QCheckBox *cbRemoveOldSystemEventLogs;
    QSpinBox *sbDaysToKeepSystemEventLogs;
    // Buttons
    QPushButton *pbSave;
    QPushButton *pbCancel;
};

namespace {

template <typename T>
T *Named(T *widget, const char *name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QSpinBox *PortBox(const char *name)
{
    QSpinBox *box = Named(new QSpinBox, name);
    box->setRange(0, 65535);
    return box;
}

} // namespace

QString TQVSCServerConfigForm::SaveMessage(int number)
{
    switch (number) {
    case 1: return tr("Invalid SMTP Settings");
    case 2: return tr("Invalid \"From\" Address");
    case 3: return tr("Must add at least one \"TO\" Address");
    case 4: return tr("HTTP and HTTPS servers cannot use the same port.");
    case 5: return tr("Device and HTTP/HTTPS servers cannot use the same port.");
    case 6: return tr("If Web Authentication is enabled, Username and Password cannot be blank.");
    case 7: return tr("If Device Server is encrypted, valid Private Key and Certificate files need to be provided.");
    case 8: return tr("If HTTPS is enabled, valid Private Key and Certificate files need to be provided.");
    case 9: return tr("The event e-mail subject cannot contain line breaks or other control characters.");
    default: return QString();
    }
}

TQVSCServerConfigForm::TQVSCServerConfigForm(QWidget *parent) : QDialog(parent), ui(std::make_unique<TUi>())
{
    BuildUi();

    for (QLineEdit *secret : {ui->leHTTPPassword, ui->leSharedKey, ui->leSMTPPassword})
        secret->setEchoMode(QLineEdit::PasswordEchoOnEdit);

    connect(ui->pbAddToAddress, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedAddToAddress);
    connect(ui->pbRemoveToAddress, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedRemoveToAddress);
    connect(ui->pbAddTimezone, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedAddTimezone);
    connect(ui->pbRemoveTimezone, &QPushButton::clicked, this, &TQVSCServerConfigForm::onClickedRemoveTimezone);
    connect(ui->cbEmailEnable, &QCheckBox::clicked, this, &TQVSCServerConfigForm::onClickedEmailEnable);
    connect(ui->cbFollowUpEmailEnable, &QCheckBox::clicked, this,
            &TQVSCServerConfigForm::onClickedFollowUpEmailEnable);
    connect(ui->pbSave, &QPushButton::clicked, this, &TQVSCServerConfigForm::SaveSettings);
    connect(ui->pbCancel, &QPushButton::clicked, this, &QDialog::close);

    const std::pair<QCheckBox *, QSpinBox *> removeAfter[] = {
        {ui->cbRemoveOldImages, ui->sbDaysToKeepImages},
        {ui->cbRemoveOldDeviceLogs, ui->sbDaysToKeepDeviceLogs},
        {ui->cbRemoveOldSystemEventLogs, ui->sbDaysToKeepSystemEventLogs},
    };
    for (const auto &pair : removeAfter) {
        QSpinBox *box = pair.second;
        connect(pair.first, &QCheckBox::clicked, box, [box](bool checked) { box->setEnabled(checked); });
    }

    for (int level = 0; level <= 3; ++level)
        ui->cbEventLogEmailLevel->addItem(ServerEventLevelToString(level));
    ui->lwEventLogToAddresses->clear();
    for (int unit = 0; unit <= 12; ++unit)
        ui->cbUnitsOfMeasure->addItem(UnitNameOf(unit));

    // Every zone the system knows, and the machine's own even when the list
    // leaves it out (as it does "Etc/UTC" on some systems).
    QStringList zones;
    for (const QByteArray &id : QTimeZone::availableTimeZoneIds())
        zones << QString::fromUtf8(id);
    const QString machineZone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    if (!machineZone.isEmpty() && !zones.contains(machineZone))
        zones.prepend(machineZone);
    ui->cbSystemTimezone->addItems(zones);
    ui->cbTimezoneList->addItems(zones);
    ui->cbTimezoneList->setCurrentText(machineZone);

    ui->sbResultLimit->setDecimals(3);
    ui->sbResultLimit->setRange(0, 999999);
    connect(ui->cbUnitsOfMeasure, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &TQVSCServerConfigForm::UnitChanged);

    m_imageDays.box = ui->sbDaysToKeepImages;
    m_deviceLogDays.box = ui->sbDaysToKeepDeviceLogs;
    m_eventLogDays.box = ui->sbDaysToKeepSystemEventLogs;
    for (TDayCount *count : {&m_imageDays, &m_deviceLogDays, &m_eventLogDays}) {
        connect(count->box, QOverload<int>::of(&QSpinBox::valueChanged), this, [this, count] {
            if (!m_loading)
                count->edited = true;
        });
    }

    LoadSettings();

    for (QCheckBox *box : {ui->cbRemoveOldImages, ui->cbRemoveOldDeviceLogs, ui->cbRemoveOldSystemEventLogs})
        emit box->clicked(box->isChecked());

    const std::pair<QPushButton *, std::pair<QLineEdit *, QString>> choosers[] = {
        {ui->pbDevicePrivateKey, {ui->leDevicePrivateKey, tr("Select Private Key File")}},
        {ui->pbDeviceCertificate, {ui->leDeviceCertificate, tr("Select Certificate File")}},
        {ui->pbHTTPPrivateKey, {ui->leHTTPPrivateKey, tr("Select Private Key File")}},
        {ui->pbHTTPCertificate, {ui->leHTTPCertificate, tr("Select Certificate File")}},
    };
    for (const auto &chooser : choosers) {
        QLineEdit *field = chooser.second.first;
        const QString title = chooser.second.second;
        connect(chooser.first, &QPushButton::clicked, this, [this, field, title] { ChooseFile(field, title); });
    }

    for (QCheckBox *box : {ui->cbHTTPAuthenticate, ui->cbWebServerEnabled, ui->cbWebServerSSLEnabled})
        connect(box, &QCheckBox::toggled, this, &TQVSCServerConfigForm::UpdateWebAuthWarning);
    UpdateWebAuthWarning();
}

TQVSCServerConfigForm::~TQVSCServerConfigForm() = default;

void TQVSCServerConfigForm::BuildUi()
{
    setObjectName(QStringLiteral("TQVSCServerConfigForm"));
    setWindowTitle(tr("Server Configuration"));
    resize(888, 773);

    // Device server
    auto *gbDeviceServer = Named(new QGroupBox(tr("Device Server")), "gbDeviceServer");
    auto *device = new QGridLayout(gbDeviceServer);
    ui->sbDeviceServerPortNo = PortBox("sbDeviceServerPortNo");
    ui->cbDeviceServerEncrypted = Named(new QCheckBox(tr("Encrypted")), "cbDeviceServerEncrypted");
    ui->leDevicePrivateKey = Named(new QLineEdit, "leDevicePrivateKey");
    ui->pbDevicePrivateKey = Named(new QPushButton(QStringLiteral("...")), "pbDevicePrivateKey");
    ui->leDeviceCertificate = Named(new QLineEdit, "leDeviceCertificate");
    ui->pbDeviceCertificate = Named(new QPushButton(QStringLiteral("...")), "pbDeviceCertificate");
    ui->leSharedKey = Named(new QLineEdit, "leSharedKey");
    ui->cbAutoAddDevices = Named(new QCheckBox(tr("Auto-Add Devices to Database")), "cbAutoAddDevices");
    ui->cbDownloadPhotos = Named(new QCheckBox(tr("Download Device Photos")), "cbDownloadPhotos");
    device->addWidget(new QLabel(tr("Port No")), 0, 0);
    device->addWidget(ui->sbDeviceServerPortNo, 0, 1);
    device->addWidget(ui->cbDeviceServerEncrypted, 1, 1);
    device->addWidget(new QLabel(tr("Private Key")), 2, 0);
    device->addWidget(ui->leDevicePrivateKey, 2, 1);
    device->addWidget(ui->pbDevicePrivateKey, 2, 2);
    device->addWidget(new QLabel(tr("Certificate")), 3, 0);
    device->addWidget(ui->leDeviceCertificate, 3, 1);
    device->addWidget(ui->pbDeviceCertificate, 3, 2);
    device->addWidget(new QLabel(tr("Shared Key")), 4, 0);
    device->addWidget(ui->leSharedKey, 4, 1);
    device->addWidget(ui->cbAutoAddDevices, 5, 1);
    device->addWidget(ui->cbDownloadPhotos, 6, 1);

    // Web server
    auto *gbWebServer = Named(new QGroupBox(tr("Web Server")), "gbWebServer");
    auto *web = new QGridLayout(gbWebServer);
    web->setSizeConstraint(QLayout::SetMinimumSize);
    ui->cbWebServerEnabled = Named(new QCheckBox(tr("Enable HTTP on Port No")), "cbWebServerEnabled");
    ui->sbWebServerPortNo = PortBox("sbWebServerPortNo");
    ui->cbWebServerSSLEnabled = Named(new QCheckBox(tr("Enable HTTPS on Port No")), "cbWebServerSSLEnabled");
    ui->sbWebServerSSLPortNo = PortBox("sbWebServerSSLPortNo");
    ui->leHTTPPrivateKey = Named(new QLineEdit, "leHTTPPrivateKey");
    ui->pbHTTPPrivateKey = Named(new QPushButton(QStringLiteral("...")), "pbHTTPPrivateKey");
    ui->leHTTPCertificate = Named(new QLineEdit, "leHTTPCertificate");
    ui->pbHTTPCertificate = Named(new QPushButton(QStringLiteral("...")), "pbHTTPCertificate");
    ui->cbHTTPAuthenticate = Named(new QCheckBox(tr("Authenticate")), "cbHTTPAuthenticate");
    ui->leHTTPUsername = Named(new QLineEdit, "leHTTPUsername");
    ui->leHTTPPassword = Named(new QLineEdit, "leHTTPPassword");
    ui->lHTTPAuthWarning = Named(new QLabel(tr("Passwords travel unencrypted over plain HTTP; enable HTTPS for "
                                                "authentication.")),
                                 "lHTTPAuthWarning");
    ui->lHTTPAuthWarning->setWordWrap(true);
    ui->lHTTPAuthWarning->setStyleSheet(QStringLiteral("color: rgb(176, 0, 32);"));
    auto *privateKeyLabel = new QLabel(tr("Private Key"));
    privateKeyLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto *certificateLabel = new QLabel(tr("Certificate"));
    certificateLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    web->addWidget(ui->cbWebServerEnabled, 0, 0);
    web->addWidget(ui->sbWebServerPortNo, 0, 1);
    web->addWidget(ui->cbWebServerSSLEnabled, 1, 0);
    web->addWidget(ui->sbWebServerSSLPortNo, 1, 1);
    web->addWidget(privateKeyLabel, 2, 0);
    web->addWidget(ui->leHTTPPrivateKey, 2, 1);
    web->addWidget(ui->pbHTTPPrivateKey, 2, 2);
    web->addWidget(certificateLabel, 3, 0);
    web->addWidget(ui->leHTTPCertificate, 3, 1);
    web->addWidget(ui->pbHTTPCertificate, 3, 2);
    web->addWidget(ui->cbHTTPAuthenticate, 4, 0);
    web->addWidget(ui->leHTTPUsername, 4, 1);
    web->addWidget(ui->leHTTPPassword, 5, 1);
    web->addWidget(ui->lHTTPAuthWarning, 6, 0, 1, 3);
    ui->leHTTPUsername->setPlaceholderText(tr("Username"));

    // SMTP
    auto *gbSMTP = Named(new QGroupBox(tr("SMTP")), "gbSMTP");
    auto *smtp = new QFormLayout(gbSMTP);
    ui->cbEmailEnable = Named(new QCheckBox(tr("Email Notifications")), "cbEmailEnable");
    ui->leSMTPAddress = Named(new QLineEdit, "leSMTPAddress");
    ui->sbSMTPPortNo = PortBox("sbSMTPPortNo");
    ui->leSMTPUsername = Named(new QLineEdit, "leSMTPUsername");
    ui->leSMTPPassword = Named(new QLineEdit, "leSMTPPassword");
    ui->leSMTPFrom = Named(new QLineEdit, "leSMTPFrom");
    ui->cbSMTPAuthenticate = Named(new QCheckBox, "cbSMTPAuthenticate");
    ui->cbSMTPEncryption = Named(new QComboBox, "cbSMTPEncryption");
    ui->cbSMTPEncryption->addItems({tr("None"), tr("SSL/TLS"), tr("STARTTLS")});
    smtp->addRow(QString(), ui->cbEmailEnable);
    smtp->addRow(tr("Address"), ui->leSMTPAddress);
    smtp->addRow(tr("Port"), ui->sbSMTPPortNo);
    smtp->addRow(tr("Username"), ui->leSMTPUsername);
    smtp->addRow(tr("Password"), ui->leSMTPPassword);
    smtp->addRow(tr("From"), ui->leSMTPFrom);
    smtp->addRow(tr("Authenticate"), ui->cbSMTPAuthenticate);
    smtp->addRow(tr("Encryption"), ui->cbSMTPEncryption);

    // Event log
    auto *gbEventLog = Named(new QGroupBox(tr("Event Log")), "gbEventLog");
    auto *events = new QFormLayout(gbEventLog);
    ui->cbEventLogEmailLevel = Named(new QComboBox, "cbEventLogEmailLevel");
    ui->leEventSubject = Named(new QLineEdit, "leEventSubject");
    ui->lwEventLogToAddresses = Named(new QListWidget, "lwEventLogToAddresses");
    ui->lwEventLogToAddresses->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui->lwEventLogToAddresses->setMaximumHeight(110);
    ui->leToAddressInput = Named(new QLineEdit, "leToAddressInput");
    ui->pbAddToAddress = Named(new QPushButton(tr("Add Address")), "pbAddToAddress");
    ui->pbRemoveToAddress = Named(new QPushButton(tr("Remove Address")), "pbRemoveToAddress");
    auto *addressButtons = new QHBoxLayout;
    addressButtons->addWidget(ui->pbAddToAddress);
    addressButtons->addWidget(ui->pbRemoveToAddress);
    events->addRow(tr("Email Level"), ui->cbEventLogEmailLevel);
    events->addRow(tr("Subject"), ui->leEventSubject);
    events->addRow(tr("To Addresses"), ui->lwEventLogToAddresses);
    events->addRow(QString(), ui->leToAddressInput);
    events->addRow(QString(), addressButtons);

    // Misc
    auto *gbMisc = Named(new QGroupBox(tr("Misc")), "gbMisc");
    auto *misc = new QFormLayout(gbMisc);
    ui->cbUnitsOfMeasure = Named(new QComboBox, "cbUnitsOfMeasure");
    ui->sbResultLimit = Named(new QDoubleSpinBox, "sbResultLimit");
    ui->cbFollowUpEmailEnable = Named(new QCheckBox(tr("Enable")), "cbFollowUpEmailEnable");
    ui->sbFollowUpEmailPeriod = Named(new QSpinBox, "sbFollowUpEmailPeriod");
    ui->sbFollowUpEmailPeriod->setRange(1, 24);
    ui->lwTimezones = Named(new QListWidget, "lwTimezones");
    ui->lwTimezones->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui->lwTimezones->setMaximumHeight(110);
    ui->cbTimezoneList = Named(new QComboBox, "cbTimezoneList");
    ui->pbAddTimezone = Named(new QPushButton(tr("Add Timezone")), "pbAddTimezone");
    ui->pbRemoveTimezone = Named(new QPushButton(tr("Remove Timezone")), "pbRemoveTimezone");
    ui->cbSystemTimezone = Named(new QComboBox, "cbSystemTimezone");
    auto *followUp = new QHBoxLayout;
    followUp->addWidget(ui->cbFollowUpEmailEnable);
    auto *periodLabel = new QLabel(tr("Period (Hours)"));
    periodLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    followUp->addWidget(periodLabel);
    followUp->addWidget(ui->sbFollowUpEmailPeriod);
    auto *zoneButtons = new QHBoxLayout;
    zoneButtons->addWidget(ui->pbAddTimezone);
    zoneButtons->addWidget(ui->pbRemoveTimezone);
    misc->addRow(tr("Units"), ui->cbUnitsOfMeasure);
    misc->addRow(tr("Result Limit"), ui->sbResultLimit);
    misc->addRow(tr("Follow-Up Test Emails"), followUp);
    misc->addRow(tr("Device Timezones"), ui->lwTimezones);
    misc->addRow(QString(), ui->cbTimezoneList);
    misc->addRow(QString(), zoneButtons);
    misc->addRow(tr("System Timezone"), ui->cbSystemTimezone);

    // Maintenance
    auto *groupBox = Named(new QGroupBox(tr("Maintenance")), "groupBox");
    auto *maintenance = new QGridLayout(groupBox);
    ui->teMaintenanceTime = Named(new QTimeEdit, "teMaintenanceTime");
    ui->teMaintenanceTime->setDisplayFormat(QStringLiteral("hh:mm"));
    ui->cbEmailStatus = Named(new QCheckBox(tr("Email Status")), "cbEmailStatus");
    ui->cbRemoveOldImages = Named(new QCheckBox(tr("Remove After")), "cbRemoveOldImages");
    ui->sbDaysToKeepImages = Named(new QSpinBox, "sbDaysToKeepImages");
    ui->sbDaysToKeepImages->setRange(0, kImageDaysMax);
    ui->cbRemoveOldDeviceLogs = Named(new QCheckBox(tr("Remove After")), "cbRemoveOldDeviceLogs");
    ui->sbDaysToKeepDeviceLogs = Named(new QSpinBox, "sbDaysToKeepDeviceLogs");
    ui->sbDaysToKeepDeviceLogs->setRange(0, kLogDaysMax);
    ui->cbRemoveOldSystemEventLogs = Named(new QCheckBox(tr("Remove After")), "cbRemoveOldSystemEventLogs");
    ui->cbRemoveOldSystemEventLogs->setChecked(true);
    ui->sbDaysToKeepSystemEventLogs = Named(new QSpinBox, "sbDaysToKeepSystemEventLogs");
    ui->sbDaysToKeepSystemEventLogs->setRange(0, kLogDaysMax);
    maintenance->addWidget(new QLabel(tr("Run at")), 0, 0);
    maintenance->addWidget(ui->teMaintenanceTime, 0, 2);
    maintenance->addWidget(ui->cbEmailStatus, 0, 3);
    const struct
    {
        const char *label;
        QCheckBox *flag;
        QSpinBox *days;
    } rows[] = {
        {"Images", ui->cbRemoveOldImages, ui->sbDaysToKeepImages},
        {"Device Logs", ui->cbRemoveOldDeviceLogs, ui->sbDaysToKeepDeviceLogs},
        {"System Event Logs", ui->cbRemoveOldSystemEventLogs, ui->sbDaysToKeepSystemEventLogs},
    };
    int row = 1;
    for (const auto &r : rows) {
        maintenance->addWidget(new QLabel(tr(r.label)), row, 0);
        maintenance->addWidget(r.flag, row, 2);
        maintenance->addWidget(r.days, row, 3);
        maintenance->addWidget(new QLabel(tr("Days")), row, 4);
        ++row;
    }

    // Columns and buttons
    auto *left = new QVBoxLayout;
    left->addWidget(gbDeviceServer);
    left->addWidget(gbWebServer);
    left->addWidget(gbSMTP);
    left->addStretch();
    auto *right = new QVBoxLayout;
    right->addWidget(gbEventLog);
    right->addWidget(gbMisc);
    right->addWidget(groupBox);
    right->addStretch();
    auto *columns = new QHBoxLayout;
    columns->addLayout(left);
    columns->addLayout(right);
    ui->pbSave = Named(new QPushButton(tr("Save")), "pbSave");
    ui->pbCancel = Named(new QPushButton(tr("Cancel")), "pbCancel");
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ui->pbSave);
    buttons->addWidget(ui->pbCancel);
    auto *top = new QVBoxLayout(this);
    top->addLayout(columns);
    top->addLayout(buttons);
}

void TQVSCServerConfigForm::AddAddressItem(const QString &address)
{
    auto *item = new QListWidgetItem(address, ui->lwEventLogToAddresses);
    if (!IsValidEmailAddress(address)) {
        // Kept as stored, but shown as a problem for the administrator.
        item->setForeground(QColor(176, 0, 32));
        item->setToolTip(tr("Not a valid e-mail address"));
    }
}

void TQVSCServerConfigForm::LoadDayCount(TDayCount &count, int stored)
{
    count.stored = stored;
    count.edited = false;
    if (stored > count.box->maximum())
        count.box->setMaximum(stored);
    count.box->setValue(stored);
}

int TQVSCServerConfigForm::DayCountToSave(const TDayCount &count) const
{
    return count.edited ? count.box->value() : count.stored;
}

void TQVSCServerConfigForm::LoadSettings()
{
    m_loading = true;
    TQVSSettings settings(GetSettingsFilePath());

    ui->sbDeviceServerPortNo->setValue(settings.GetDevicePort());
    ui->cbDeviceServerEncrypted->setChecked(settings.GetDeviceServerEncrypted());
    ui->leDevicePrivateKey->setText(settings.GetDeviceServerPrivateKeyPath());
    ui->leDeviceCertificate->setText(settings.GetDeviceServerCertificatePath());
    QString sharedKey;
    m_sharedKeyUnreadable = !settings.TryGetDeviceServerSharedKey(&sharedKey);
    ui->leSharedKey->setText(sharedKey);
    ui->cbAutoAddDevices->setChecked(settings.GetDevicesAutoAdd());
    ui->cbDownloadPhotos->setChecked(settings.GetDevicesPhotoDownload());

    ui->sbWebServerPortNo->setValue(settings.GetWebServerPort());
    ui->cbWebServerEnabled->setChecked(settings.GetWebServerEnabled());
    ui->sbWebServerSSLPortNo->setValue(settings.GetWebServerEncryptedPort());
    ui->cbWebServerSSLEnabled->setChecked(settings.GetWebServerEncryptedEnabled());
    ui->leHTTPPrivateKey->setText(settings.GetWebServerPrivateKeyPath());
    ui->leHTTPCertificate->setText(settings.GetWebServerCertificatePath());

    ui->cbEmailEnable->setChecked(settings.GetEmailEnabled());
    onClickedEmailEnable();
    const TSMTPConfig smtp = settings.GetSMTPConfig();
    ui->leSMTPAddress->setText(smtp.address);
    ui->sbSMTPPortNo->setValue(smtp.port);
    ui->leSMTPUsername->setText(smtp.userName);
    ui->leSMTPPassword->setText(smtp.password);
    m_smtpPasswordUnreadable = smtp.passwordUnreadable;
    ui->cbSMTPAuthenticate->setChecked(smtp.authenticate);
    ui->cbSMTPEncryption->setCurrentIndex(qBound(0, smtp.encryption, 2));
    ui->leSMTPFrom->setText(smtp.fromAddress);

    const TServerEventEmailConfig events = settings.GetServerEventEmailConfig();
    ui->cbEventLogEmailLevel->setCurrentIndex(TServerEventEmailConfig::NormalisedEventLevel(events.eventLevel));
    ui->leEventSubject->setText(events.subject);
    for (const QString &address : events.toAddresses) {
        if (!address.isEmpty())
            AddAddressItem(address);
    }

    const TUnitOfMeasure unit = settings.GetUnitsOfMeasure();
    ui->cbUnitsOfMeasure->setCurrentIndex(qBound(0, unit.Index(), 12));
    UnitChanged(ui->cbUnitsOfMeasure->currentIndex());
    ui->sbResultLimit->setValue(settings.GetResultLimitUUM().Value());

    ui->cbFollowUpEmailEnable->setChecked(settings.GetFollowUpEmailEnabled());
    ui->sbFollowUpEmailPeriod->setValue(settings.GetFollowUpEmailPeriod());
    onClickedFollowUpEmailEnable();

    for (const QString &zone : settings.GetTimezones()) {
        if (!zone.isEmpty())
            ui->lwTimezones->addItem(zone);
    }

    ui->teMaintenanceTime->setTime(settings.GetMaintenanceTime());
    LoadDayCount(m_imageDays, settings.GetDaysToKeepImages());
    ui->cbRemoveOldImages->setChecked(settings.GetClearOldImages());
    LoadDayCount(m_deviceLogDays, settings.GetDaysToKeepDeviceLogs());
    ui->cbRemoveOldDeviceLogs->setChecked(settings.GetClearOldDeviceLogs());
    LoadDayCount(m_eventLogDays, settings.GetDaysToKeepSystemEventLogs());
    ui->cbRemoveOldSystemEventLogs->setChecked(settings.GetClearOldSystemEventLogs());
    ui->cbEmailStatus->setChecked(settings.GetEmailServerStatus());

    ui->cbHTTPAuthenticate->setChecked(settings.GetWebAuthAuthenticate());
    const QList<TWebUser> users = settings.GetWebAuthUsers();
    m_haveStoredWebUser = !users.isEmpty();
    ui->leHTTPUsername->setText(m_haveStoredWebUser ? users.first().GetUserName() : QString());
    // The stored digest is never put into the field: empty keeps it.
    ui->leHTTPPassword->clear();
    ui->leHTTPPassword->setPlaceholderText(m_haveStoredWebUser ? tr("Password (unchanged)") : tr("Password"));

    // A stored zone outside the list is added, so that saving keeps it.
    const QString systemZone = QString::fromUtf8(settings.GetSystemTimezoneId());
    if (!systemZone.isEmpty() && ui->cbSystemTimezone->findText(systemZone) < 0)
        ui->cbSystemTimezone->insertItem(0, systemZone);
    ui->cbSystemTimezone->setCurrentText(systemZone);
    m_loading = false;
}

void TQVSCServerConfigForm::UnitChanged(int index)
{
    // The limit is a number in the selected unit, bounded by what that unit
    // can express; switching units keeps the number (up to the new bound).
    const TUnitOfMeasure unit(index);
    ui->sbResultLimit->setDecimals(unit.Decimals());
    ui->sbResultLimit->setSingleStep(unit.Resolution());
    ui->sbResultLimit->setRange(unit.MinValue(), unit.MaxValue());
}

void TQVSCServerConfigForm::UpdateWebAuthWarning()
{
    const bool plainOnly = ui->cbWebServerEnabled->isChecked() && !ui->cbWebServerSSLEnabled->isChecked();
    ui->lHTTPAuthWarning->setVisible(ui->cbHTTPAuthenticate->isChecked() && plainOnly);
}

void TQVSCServerConfigForm::SaveSettings()
{
    TSMTPConfig smtp;
    smtp.address = ui->leSMTPAddress->text();
    smtp.port = quint16(ui->sbSMTPPortNo->value());
    smtp.userName = ui->leSMTPUsername->text();
    smtp.password = ui->leSMTPPassword->text();
    smtp.authenticate = ui->cbSMTPAuthenticate->isChecked();
    smtp.encryption = ui->cbSMTPEncryption->currentIndex();
    smtp.fromAddress = ui->leSMTPFrom->text();
    // An unreadable stored password that was not retyped stays as stored.
    smtp.passwordUnreadable = m_smtpPasswordUnreadable && smtp.password.isEmpty();

    TServerEventEmailConfig events;
    events.eventLevel = ui->cbEventLogEmailLevel->currentIndex();
    events.subject = ui->leEventSubject->text();
    for (int i = 0; i < ui->lwEventLogToAddresses->count(); ++i) {
        const QString address = ui->lwEventLogToAddresses->item(i)->text();
        if (!address.isEmpty())
            events.toAddresses << address;
    }
    QStringList zones;
    for (int i = 0; i < ui->lwTimezones->count(); ++i) {
        const QString zone = ui->lwTimezones->item(i)->text();
        if (!zone.isEmpty())
            zones << zone;
    }

    bool ok = true;
    auto fail = [&ok](int message) {
        ShowError(SaveMessage(message));
        ok = false;
    };

    if (ui->cbEmailEnable->isChecked()) {
        const bool complete = !smtp.address.isEmpty() && !smtp.fromAddress.isEmpty() && smtp.port != 0 &&
                              (!smtp.authenticate || (!smtp.userName.isEmpty() && !smtp.password.isEmpty()));
        if (!complete)
            fail(1);
        if (!IsValidEmailAddress(smtp.fromAddress))
            fail(2);
        if (events.eventLevel != 0 && events.toAddresses.isEmpty())
            fail(3);
    }
    // The subject becomes a mail header: a line break would add headers.
    if (HasControlCharacter(events.subject))
        fail(9);
    const int httpPort = ui->sbWebServerPortNo->value();
    const int httpsPort = ui->sbWebServerSSLPortNo->value();
    const int devicePort = ui->sbDeviceServerPortNo->value();
    if (httpPort == httpsPort)
        fail(4);
    if (devicePort == httpPort || devicePort == httpsPort)
        fail(5);
    if (ui->cbHTTPAuthenticate->isChecked()) {
        const bool havePassword = !ui->leHTTPPassword->text().isEmpty() || m_haveStoredWebUser;
        if (ui->leHTTPUsername->text().isEmpty() || !havePassword)
            fail(6);
    }
    if (ui->cbDeviceServerEncrypted->isChecked() &&
        !(QFile::exists(ui->leDevicePrivateKey->text()) && QFile::exists(ui->leDeviceCertificate->text())))
        fail(7);
    if (ui->cbWebServerSSLEnabled->isChecked() &&
        !(QFile::exists(ui->leHTTPPrivateKey->text()) && QFile::exists(ui->leHTTPCertificate->text()))) {
        fail(8);
        return;
    }
    if (!ok)
        return;

    {
        TQVSSettings settings(GetSettingsFilePath());
        settings.SetDevicePort(quint16(devicePort));
        settings.SetDeviceServerEncrypted(ui->cbDeviceServerEncrypted->isChecked());
        settings.SetDeviceServerPrivateKeyPath(ui->leDevicePrivateKey->text());
        settings.SetDeviceServerCertificatePath(ui->leDeviceCertificate->text());
        // A stored key this machine cannot read is never replaced by an
        // empty field: that would let every device in without a key.
        if (!(m_sharedKeyUnreadable && ui->leSharedKey->text().isEmpty()))
            settings.SetDeviceServerSharedKey(ui->leSharedKey->text());
        settings.SetDevicesAutoAdd(ui->cbAutoAddDevices->isChecked());
        settings.SetDevicesPhotoDownload(ui->cbDownloadPhotos->isChecked());

        settings.SetWebServerPort(quint16(httpPort));
        settings.SetWebServerEnabled(ui->cbWebServerEnabled->isChecked());
        settings.SetWebServerEncryptedPort(quint16(httpsPort));
        settings.SetWebServerEncryptedEnabled(ui->cbWebServerSSLEnabled->isChecked());
        settings.SetWebServerPrivateKeyPath(ui->leHTTPPrivateKey->text());
        settings.SetWebServerCertificatePath(ui->leHTTPCertificate->text());

        settings.SetEmailEnabled(ui->cbEmailEnable->isChecked());
        settings.SetSMTPConfig(smtp);
        settings.SetServerEventEmailConfig(events);

        settings.SetUnitsOfMeasure(TUnitOfMeasure(ui->cbUnitsOfMeasure->currentIndex()));
        settings.SetResultLimitUUM(TConcentration(ui->sbResultLimit->value(), settings.GetUnitsOfMeasure()));
        settings.SetFollowUpEmailEnabled(ui->cbFollowUpEmailEnable->isChecked());
        settings.SetFollowUpEmailPeriod(ui->sbFollowUpEmailPeriod->value());
        settings.SetTimezones(zones);

        settings.SetMaintenanceTime(ui->teMaintenanceTime->time());
        settings.SetDaysToKeepImages(DayCountToSave(m_imageDays));
        settings.SetClearOldImages(ui->cbRemoveOldImages->isChecked());
        settings.SetDaysToKeepDeviceLogs(DayCountToSave(m_deviceLogDays));
        settings.SetClearOldDeviceLogs(ui->cbRemoveOldDeviceLogs->isChecked());
        settings.SetDaysToKeepSystemEventLogs(DayCountToSave(m_eventLogDays));
        settings.SetClearOldSystemEventLogs(ui->cbRemoveOldSystemEventLogs->isChecked());
        settings.SetEmailServerStatus(ui->cbEmailStatus->isChecked());
        settings.SetWebAuthAuthenticate(ui->cbHTTPAuthenticate->isChecked());

        // The first web user is the one the dialog edits; any further users
        // stay as they are.
        const QString userName = ui->leHTTPUsername->text();
        const QString password = ui->leHTTPPassword->text();
        QList<TWebUser> users = settings.GetWebAuthUsers();
        if (!userName.isEmpty() && (!password.isEmpty() || !users.isEmpty())) {
            const TWebUser edited = password.isEmpty() ? TWebUser(userName, users.first().GetPasswordHash(), true)
                                                       : TWebUser(userName, password, false);
            if (users.isEmpty())
                users << edited;
            else
                users[0] = edited;
            settings.SetWebAuthUsers(users);
        }

        const QTimeZone zone(ui->cbSystemTimezone->currentText().toUtf8());
        if (zone.isValid())
            settings.SetSystemTimezone(zone);
        settings.SyncToFile();
    }
    m_changed = true;
    accept();
}

void TQVSCServerConfigForm::onClickedAddToAddress()
{
    const QString address = ui->leToAddressInput->text();
    if (IsValidEmailAddress(address)) {
        AddAddressItem(address);
        ui->leToAddressInput->clear();
    } else {
        ShowError(tr("Invalid \"To\" Address"));
    }
}

void TQVSCServerConfigForm::onClickedRemoveToAddress()
{
    qDeleteAll(ui->lwEventLogToAddresses->selectedItems());
}

void TQVSCServerConfigForm::onClickedAddTimezone()
{
    ui->lwTimezones->addItem(ui->cbTimezoneList->currentText());
}

void TQVSCServerConfigForm::onClickedRemoveTimezone()
{
    qDeleteAll(ui->lwTimezones->selectedItems());
}

void TQVSCServerConfigForm::onClickedEmailEnable()
{
    const bool enabled = ui->cbEmailEnable->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->leSMTPAddress, ui->sbSMTPPortNo, ui->leSMTPUsername,
                                                      ui->leSMTPPassword, ui->leSMTPFrom, ui->cbSMTPAuthenticate,
                                                      ui->cbSMTPEncryption})
        w->setEnabled(enabled);
}

void TQVSCServerConfigForm::onClickedFollowUpEmailEnable()
{
    ui->sbFollowUpEmailPeriod->setEnabled(ui->cbFollowUpEmailEnable->isChecked());
}

void TQVSCServerConfigForm::ChooseFile(QLineEdit *field, const QString &title)
{
    const QString path = QFileDialog::getOpenFileName(this, title, field->text());
    if (!path.isEmpty())
        field->setText(path);
}

} // namespace Controller
} // namespace Server
} // namespace Quorvel
