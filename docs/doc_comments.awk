# SPDX-License-Identifier: Apache-2.0
# Doxygen's input filter for kiv's public headers: they are commented in plain "//" lines (what a
# declaration does, its errors, its thread-safety), and this hands those comments to Doxygen as
# documentation without changing the headers. Line numbers are kept, so that a warning points at
# the header's own line.
#
# - The licence line becomes "\file", so the comment block under it documents the header.
# - A line that is a comment alone becomes "///" (it documents what follows); a comment after a
#   member or enumerator on its line becomes "///<" (it documents that one).
# - Lines indented by two spaces or more after a blank comment line are an example: they become
#   a \code block, taken as they stand.
# - In the rest of the text, the characters Doxygen would read as commands or markup
#   (\ @ < > & # % and comment delimiters) are escaped, except inside `code spans` and "quoted
#   texts", which Doxygen takes as they stand.

function escape(text,    out, i, c, code, span, quoted) {
  out = ""
  span = 0
  quoted = 0
  for (i = 1; i <= length(text); i++) {
    c = substr(text, i, 1)
    # Doxygen takes "quoted text" as it stands, like a code span.
    if (c == "`" && !quoted) span = !span
    if (c == "\"" && !span) quoted = !quoted
    code = span || quoted || c == "\"" || c == "`"
    if (!code && index("\\@<>&#%", c) > 0) out = out "\\"
    if (!code && c == "/" && substr(text, i + 1, 1) == "*") c = "/\\"
    if (!code && c == "*" && substr(text, i + 1, 1) == "/") c = "*\\"
    out = out c
  }
  return out
}

# Every line is held back one step, so that a code block can open on the blank line before it
# and close on its own last line.
function emit(line) {
  if (held_any) print held
  held = line
  held_any = 1
}

function close_code() {
  if (in_code) held = held " \\endcode"
  in_code = 0
}

/^\/\/ SPDX-License-Identifier:/ { close_code(); emit("/// \\file"); blank = 0; next }

# A comment on its own line.
/^[ \t]*\/\/( |$)/ {
  match($0, /^[ \t]*/)
  indent = substr($0, 1, RLENGTH)
  text = substr($0, RLENGTH + 3)
  if (text ~ /^   / && (in_code || blank)) {
    if (!in_code) held = held " \\code"
    in_code = 1
    emit(indent "///" text)
    next
  }
  close_code()
  blank = (text == "")
  emit(indent "///" escape(text))
  next
}

# A comment after a declaration that ends on its line: a member, an enumerator, a constant.
/^[ \t]*[^ \t}#\/].*[;,][ \t]+\/\/ / && !/^[ \t]*(return|if|for|while|else)[ (;]/ {
  close_code()
  blank = 0
  at = index($0, "// ")
  emit(substr($0, 1, at - 1) "///< " escape(substr($0, at + 3)))
  next
}

{ close_code(); blank = 0; emit($0) }

END { close_code(); if (held_any) print held }
