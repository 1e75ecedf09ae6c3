/*
 * Answers a WQL query from a table of drives, partitions and logical disks. The query text is
 * first sorted into one of three known forms, which also yields the id it names; the layout is
 * then walked and a row built for each match. Nothing is kept between calls, so a changed layout
 * shows in the next answer.
 */
#include "wmi_machine.h"

#include "tamo_wql.h"

namespace fake_wmi {

// The same texts the Linux storage backend recognises.
const wchar_t* const kDriveQuery = tamo::wql::kDriveQuery;
const wchar_t* const kPartitionsBefore = tamo::wql::kPartitionsBefore;
const wchar_t* const kPartitionsAfter = tamo::wql::kPartitionsAfter;
const wchar_t* const kLogicalBefore = tamo::wql::kLogicalBefore;
const wchar_t* const kLogicalAfter = tamo::wql::kLogicalAfter;

Value text(const std::wstring& s) { return Value{Value::Kind::text, s}; }
Value missing() { return Value{Value::Kind::missing, L""}; }
Value nullValue() { return Value{Value::Kind::null, L""}; }
Value number() { return Value{Value::Kind::number, L""}; }

namespace {

bool between(const std::wstring& text, const std::wstring& before, const std::wstring& after,
             std::wstring& middle)
{
    // The length test comes first so that the two ends cannot overlap: with before "ab" and after
    // "bc", "abc" is refused (3 < 4). It also keeps the subtractions below from wrapping. An empty
    // middle is accepted.
    if (text.size() < before.size() + after.size() || text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0)
        return false;
    middle = text.substr(before.size(), text.size() - before.size() - after.size());
    return true;
}

// The kind is compared too, so a missing or null value, whose text is empty, does not match an
// empty id.
bool isText(const Value& v, const std::wstring& s) { return v.kind == Value::Kind::text && v.text == s; }

} // namespace

Query classify(const std::wstring& query, std::wstring& id)
{
    if (query == kDriveQuery)
        return Query::drives;
    if (between(query, kPartitionsBefore, kPartitionsAfter, id))
        return Query::partitions;
    if (between(query, kLogicalBefore, kLogicalAfter, id))
        return Query::logicalDisks;
    return Query::unknown;
}

std::vector<Row> answer(const Layout& layout, const std::wstring& query)
{
    std::vector<Row> rows;
    std::wstring id;
    switch (classify(query, id)) {
    case Query::drives:
        for (const Drive& d : layout)
            rows.push_back({{L"Caption", d.caption}, {L"DeviceID", d.deviceId}});
        break;
    case Query::partitions:
        // The walk goes on after a match, so drives sharing a DeviceID all contribute their
        // partitions. The id is compared as written, with no unescaping or case folding.
        for (const Drive& d : layout)
            if (isText(d.deviceId, id))
                for (const Partition& p : d.partitions)
                    rows.push_back({{L"DeviceID", p.deviceId}});
        break;
    case Query::logicalDisks:
        for (const Drive& d : layout)
            for (const Partition& p : d.partitions)
                if (isText(p.deviceId, id))
                    for (const LogicalDisk& l : p.logicalDisks)
                        rows.push_back({{L"DeviceID", l.deviceId}});
        break;
    case Query::unknown:
        break;
    }
    return rows;
}

} // namespace fake_wmi
