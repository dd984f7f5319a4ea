// Test-log files: a log as a CSV file and its photos as JPEG files in a folder, with device file names kept inside that folder.
#include "data/devicelog.h"

#include "foundation/qtutils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace Quorvel {

/* TLogImage */

QString TLogImage::SafeFileName(const QString &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.-]+$"));
    const QString base = GetFileNameFromPath(name);
    // Both dot names consist of allowed characters, so the pattern alone would accept them and
    // they would name a directory. An empty name fails because the pattern needs at least one
    // character.
    if (base == QLatin1String(".") || base == QLatin1String("..") || !allowed.match(base).hasMatch())
        return QString();
    return base;
}

QString TLogImage::SafeFilePath(const QString &folder, const QString &name)
{
    const QString base = SafeFileName(name);
    const QFileInfo folderInfo(folder);
    if (base.isEmpty() || folder.isEmpty() || !folderInfo.isDir())
        return QString();
    // The folder's own links are resolved here, so that the prefix test below compares two
    // canonical paths.
    QString root = folderInfo.canonicalFilePath();
    // The closing slash makes the prefix end at a folder boundary: without it, /data/img2/a.jpg
    // would count as lying inside /data/img.
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    const QString path = root + base;
    const QFileInfo target(path);
    // A file already there may be a link; it must lead back into the folder.
    if (target.exists() || target.isSymLink()) {
        // A link whose target is missing reports that it does not exist, hence the separate link
        // test above. Its canonical path is empty and it is refused, since opening it for writing
        // could create a file elsewhere.
        const QString resolved = target.canonicalFilePath();
        if (resolved.isEmpty() || !resolved.startsWith(root) || target.isDir())
            return QString();
    }
    return path;
}

bool TLogImage::LoadFile(const QString &path)
{
    *this = TLogImage();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    file.close();
    if (bytes.isEmpty())
        return false;
    const QString name = GetFileNameFromPath(path);
    if (name.isEmpty())
        return false;
    // Name and bytes are kept even if the image check fails; only the valid flag tells. The
    // earlier failures leave the image in its default state.
    m_filename = name;
    m_data = bytes;
    m_valid = IsValidImageData(bytes);
    return m_valid;
}

bool TLogImage::SaveFile(const QString &folder) const
{
    // The stored name is checked again on saving. Validity is not asked here: TDeviceLog passes
    // only the valid images that GetImages lists.
    const QString path = SafeFilePath(folder, m_filename);
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const qint64 written = file.write(m_data);
    file.close();
    return written == m_data.size();
}

/* TLogRow */

bool TLogRow::LoadImages(const QString &folder)
{
    bool result = true;
    // The loop relies on the three image name columns having consecutive numbers.
    for (int column = ColImageName1; column <= ColImageName3; ++column) {
        const QString &name = m_columns[column];
        // A column that names no JPG is skipped without counting as a failure; a named photo that
        // cannot be loaded turns the result false, yet the remaining columns are still tried.
        if (!name.contains(QLatin1String(".JPG"), Qt::CaseInsensitive))
            continue;
        const QString path = TLogImage::SafeFilePath(folder, name);
        TLogImage image;
        if (!path.isEmpty() && image.LoadFile(path))
            SetImageForColumn(column, image);
        else
            result = false;
    }
    return result;
}

/* TDeviceLog */

bool TDeviceLog::LoadFile(const QString &path, const QString &imageFolder)
{
    // Rows are dropped before the file is opened, so a failed load leaves an empty log instead of
    // the previous one.
    m_rows.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    const QString text = QString::fromLocal8Bit(file.readAll());
    file.close();
    ParseCsv(text);
    if (!imageFolder.isEmpty()) {
        // The results of LoadImages are not collected: a log with missing photos still loads as
        // true.
        for (TLogRow &row : m_rows)
            row.LoadImages(imageFolder);
    }
    return true;
}

bool TDeviceLog::SaveFile(const QString &path, const QString &imageFolder, const QList<int> &columns) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    const QByteArray bytes = ToCsv(columns).toLocal8Bit();
    // An error gives -1 and a full disk may give a short count; both are below the size, and the
    // photos are then not attempted.
    if (file.write(bytes) < bytes.size()) {
        file.close();
        return false;
    }
    bool result = true;
    if (!imageFolder.isEmpty() && QDir().mkpath(imageFolder)) {
        for (const TLogRow &row : m_rows) {
            for (const TLogImage *image : row.GetImages()) {
                if (!image->SaveFile(imageFolder)) {
                    result = false;
                    // This leaves only the current row's photos; later rows are still saved, and
                    // the result stays false.
                    break;
                }
            }
        }
    }
    file.close();
    return result;
}

} // namespace Quorvel
