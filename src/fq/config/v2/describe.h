// Shorthands for the record descriptors of the workflow document: a field's name in validation
// paths and %+v lines is its member's name. Each descriptor function names its record `R`:
//
//   .Field(FQ_F("labels", Labels))            // .Field("labels", "Labels", &R::Labels)
//   .Field(FQ_F("password", Password), kSecret)
//   .Inline(FQ_I(LogInputCommons))            // .Inline("LogInputCommons", &R::LogInputCommons)
#pragma once

#include "fq/codec/record.h"

#define FQ_F(key, member) key, #member, &R::member
#define FQ_I(member) #member, &R::member
