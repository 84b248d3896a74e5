#include "launcher/folder_chooser.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "launcher/download_helper.h"
#include "launcher/launcher_texts.h"

CFolderChooser::CFolderChooser(QWidget* parent, const QString& title, const QString& initialFolder,
                               uint64_t neededBytes)
    : QDialog(parent), m_nNeeded(neededBytes) {
  setWindowTitle(parent ? parent->windowTitle() : QString());
  auto* layout = new QVBoxLayout(this);
  m_title = new QLabel(title.trimmed(), this);
  m_status = new QLabel(this);
  m_model = new QFileSystemModel(this);
  m_model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  m_model->setRootPath(QStringLiteral("/"));
  m_tree = new QTreeView(this);
  m_tree->setModel(m_model);
  for (int column = 1; column < m_model->columnCount(); ++column) m_tree->hideColumn(column);
  m_tree->header()->hide();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(m_title);
  layout->addWidget(m_status);
  layout->addWidget(m_tree, 1);
  layout->addWidget(buttons);
  resize(420, 480);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (!selectedFolder().isEmpty()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { OnSelectionChanged(); });
  // The current download folder is preselected.
  SelectFolder(initialFolder);
}

bool CFolderChooser::SelectFolder(const QString& folder) {
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  const QModelIndex index = m_model->index(QFileInfo(folder).absoluteFilePath());
  if (!index.isValid()) return false;
  m_tree->setCurrentIndex(index);
  m_tree->scrollTo(index);
  OnSelectionChanged();
  return true;
}

QString CFolderChooser::selectedFolder() const {
  const QModelIndex index = m_tree->currentIndex();
  return index.isValid() ? m_model->filePath(index) : QString();
}

QString CFolderChooser::statusText() const { return m_status->text(); }
QString CFolderChooser::titleText() const { return m_title->text(); }

void CFolderChooser::OnSelectionChanged() {
  const QString folder = selectedFolder();
  if (folder.isEmpty()) return;
  std::string text = launcher::texts::kChooserStatusFormat;
  const std::string values[] = {CDownloadHelper::FormatSize(m_nNeeded),
                                CDownloadHelper::FormatSize(CDownloadHelper::GetFreeSpaceOfPath(folder.toUtf8().constData()))};
  for (const std::string& value : values) {
    const size_t at = text.find("%s");
    text.replace(at, 2, value);
  }
  m_status->setText(QString::fromStdString(text));
}
