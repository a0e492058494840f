// Forward declarations of the record descriptors, for headers that only declare a
// DescribeRecord: including codec/record.h there would hand the descriptor templates (and the
// JSON and YAML layers under them) to every file that includes the header. The .cpp that
// defines the descriptor, and any code that decodes, encodes or prints the record, includes
// "fq/codec/record.h".
#pragma once

namespace fq::codec {

class RecordBase;
template <class T>
class Record;

}  // namespace fq::codec
