// A second configurator for the transfer tests: it opens a database and, told on standard
// input, puts rows into MIME data (copy, cut or drag) and prints its formats, or answers a
// request for one of them as the system would pass it on from the other program.
//
//   rows <cut|copy|drag> <name>   -> "format <hex name> <hex data>" lines, then "end"
//   request <hex name>            -> "ok <rows left in the cut list>"
//   quit
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/sensor/TarnwickTables.h"
#include "configurator/sensor/doc/TarnwickDoc.h"

#include <QCoreApplication>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string Hex(const QByteArray& bytes)
{
    return bytes.toHex().toStdString();
}

CTagItem* FindByName(CTarnwickDoc& doc, CTagLevel* level, const std::string& name)
{
    level->LoadChildren();
    for (CTagItem* item : level->m_items)
        if (doc.GetItemName(item) == name)
            return item;
    for (CTagLevel* child : level->m_levels) {
        if (doc.GetItemName(child) == name)
            return child;
        if (CTagItem* found = FindByName(doc, child, name))
            return found;
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    RegisterTarnwickTables();
    if (argc < 2)
        return 2;
    // The program's start registers the schema; this peer stands in for a program.
    RegisterTarnwickTables();
    CTarnwickDoc doc;
    if (!doc.OpenDatabase(argv[1])) {
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::unique_ptr<CTransferMimeData> rows;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "rows") {
            std::string kind, name;
            in >> kind >> name;
            CTagItem* row = FindByName(doc, doc.GetRootLevel(), name);
            if (row == nullptr) {
                std::cout << "missing" << std::endl;
                continue;
            }
            rows =
                std::make_unique<CTransferMimeData>(&doc, std::vector<DWORD>{row->GetObjectId()}, kind == "cut", false);
            for (const QString& format : rows->formats())
                std::cout << "format " << Hex(format.toUtf8()) << " " << Hex(rows->data(format)) << "\n";
            std::cout << "end" << std::endl;
        } else if (command == "request") {
            std::string hex;
            in >> hex;
            if (rows)
                rows->data(QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(hex))));
            std::cout << "ok " << doc.CutItems().size() << std::endl;
        } else if (command == "quit") {
            break;
        }
    }
    return 0;
}
