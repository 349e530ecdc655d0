// The configurator's one document class: the generic document over the sensor schema, with its
// name rules, the protected rows of a new device and unique sibling names.
#pragma once

#include "configurator/document/OPCDocument.h"

class CTarnwickDoc : public COPCDocument
{
public:
    CTarnwickDoc();
    ~CTarnwickDoc() override;

    CDocDatabase* GetDBConnect() override { return &m_database; }

    // A Folder or Data Item row whose NoConfig column holds true (the boolean itself, whatever
    // the display language calls it).
    BOOL IsNoConfig(CTagItem* row);

    BOOL CanDeleteItem(CTagItem* row) override;
    // Gives the row a name no sibling of its kind has: base, base_1, base_2, ... (case ignored).
    BOOL BeforeWriteItem(CTagItem* row, const std::vector<COleVariant>& oldValues,
                         std::vector<COleVariant>& newValues) override;

private:
    CDocDatabase m_database;
};
