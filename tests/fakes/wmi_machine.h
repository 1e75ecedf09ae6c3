// A machine as WMI describes it to the drive scanner: disk drives, their partitions and the
// logical disks on those, and the answers to the scanner's three query forms over them.
// Plain C++ with no COM in it, shared by the WMI double of the unit tests (fake_wmi) and by
// the WMI provider DLL that stands in for the system's WMI in the Wine prefix.
#ifndef TAMO_TESTS_FAKES_WMI_MACHINE_H
#define TAMO_TESTS_FAKES_WMI_MACHINE_H

#include <map>
#include <string>
#include <vector>

namespace fake_wmi {

// A property value as Get hands it out.
struct Value {
    enum class Kind { text, missing, null, number };
    Kind kind = Kind::missing;
    std::wstring text;
};
Value text(const std::wstring& s); // VT_BSTR
Value missing();                   // Get fails with WBEM_E_NOT_FOUND
Value nullValue();                 // Get succeeds with VT_NULL (a property without a value)
Value number();                    // Get succeeds with VT_I4

struct LogicalDisk {
    Value deviceId;
};
struct Partition {
    Value deviceId;
    std::vector<LogicalDisk> logicalDisks;
};
struct Drive {
    Value caption;
    Value deviceId;
    std::vector<Partition> partitions;
};
typedef std::vector<Drive> Layout;

// One object of a query's result: property name -> value.
typedef std::map<std::wstring, Value> Row;

// The WQL the scanner sends, as WMI receives it: the drive query in full, and the text
// around the id in the two association queries.
extern const wchar_t* const kDriveQuery;
extern const wchar_t* const kPartitionsBefore;
extern const wchar_t* const kPartitionsAfter;
extern const wchar_t* const kLogicalBefore;
extern const wchar_t* const kLogicalAfter;

enum class Query { drives, partitions, logicalDisks, unknown };

// Which of the three forms `query` is; for an association query, `id` receives the
// DeviceID it names, exactly as written between the quotes.
Query classify(const std::wstring& query, std::wstring& id);

// The objects WMI returns for `query` on this machine, in WMI's order: all drives; the
// partitions of the drive whose DeviceID is the named id; the logical disks of the
// partition whose DeviceID is the named id. Empty for an unknown query.
std::vector<Row> answer(const Layout& layout, const std::wstring& query);

} // namespace fake_wmi

#endif
