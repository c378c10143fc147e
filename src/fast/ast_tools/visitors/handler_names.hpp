// The node classes that the fast visitors and transformers declare a handler for, in the order
// of their operations: "visit_" followed by each of these names.
#pragma once

#include <array>

namespace tamberlox::fast {

inline constexpr std::array<const char*, 104> kHandlerNames = {
    // modules
    "visit_Module", "visit_Interactive", "visit_Expression",
    // statements
    "visit_FunctionDef", "visit_AsyncFunctionDef", "visit_ClassDef", "visit_Return", "visit_Delete",
    "visit_Assign", "visit_AugAssign", "visit_AnnAssign", "visit_For", "visit_AsyncFor",
    "visit_While", "visit_If", "visit_With", "visit_AsyncWith", "visit_Raise", "visit_Try",
    "visit_Assert", "visit_Import", "visit_ImportFrom", "visit_Global", "visit_Nonlocal",
    "visit_Expr", "visit_Pass", "visit_Break", "visit_Continue",
    // expressions
    "visit_Slice", "visit_BoolOp", "visit_BinOp", "visit_UnaryOp", "visit_Lambda", "visit_IfExp",
    "visit_Dict", "visit_Set", "visit_ListComp", "visit_SetComp", "visit_DictComp",
    "visit_GeneratorExp", "visit_Await", "visit_Yield", "visit_YieldFrom", "visit_Compare",
    "visit_Call", "visit_FormattedValue", "visit_JoinedStr", "visit_Constant", "visit_Attribute",
    "visit_Subscript", "visit_Starred", "visit_Name", "visit_List", "visit_Tuple",
    // expression contexts
    "visit_Del", "visit_Load", "visit_Store",
    // boolean operators
    "visit_And", "visit_Or",
    // binary operators
    "visit_Add", "visit_BitAnd", "visit_BitOr", "visit_BitXor", "visit_Div", "visit_FloorDiv",
    "visit_LShift", "visit_Mod", "visit_Mult", "visit_MatMult", "visit_Pow", "visit_RShift",
    "visit_Sub",
    // unary operators
    "visit_Invert", "visit_Not", "visit_UAdd", "visit_USub",
    // comparison operators
    "visit_Eq", "visit_Gt", "visit_GtE", "visit_In", "visit_Is", "visit_IsNot", "visit_Lt",
    "visit_LtE", "visit_NotEq", "visit_NotIn",
    // other nodes
    "visit_comprehension", "visit_ExceptHandler", "visit_arguments", "visit_arg", "visit_keyword",
    "visit_alias", "visit_withitem",
    // classes that ast still defines but whose nodes its parser no longer produces
    "visit_ExtSlice", "visit_Index", "visit_Suite", "visit_AugLoad", "visit_AugStore",
    "visit_Param", "visit_Num", "visit_Str", "visit_Bytes", "visit_NameConstant", "visit_Ellipsis"};
// Fewer names than the array holds would leave null entries at the end.
static_assert(kHandlerNames.back() != nullptr);

}  // namespace tamberlox::fast
