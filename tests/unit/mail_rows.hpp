#pragma once

// Mail addresses as a page may give them, and what must reach the mail
// program: the fields a mail needs, read as mail programs read them, and
// nothing else. Every row is in the engine's own form, so that it can come
// through any path.

#include <ostream>
#include <string>
#include <vector>

namespace lumivane::testing {

struct MailCase {
  const char* name;
  std::string given;
  std::string handed_over;
  friend void PrintTo(const MailCase& c, std::ostream* os) { *os << c.name; }
};

inline std::vector<MailCase> mail_rows() {
  return {
      {"attach", "mailto:someone@example.org?attach=/etc/passwd", "mailto:someone@example.org"},
      {"attachment", "mailto:someone@example.org?attachment=%2Fetc%2Fpasswd", "mailto:someone@example.org"},
      {"capitals", "mailto:a@example.org?ATTACH=/x&AtTaChMeNt=/y", "mailto:a@example.org"},
      {"percent_encoded_name", "mailto:a@example.org?%61ttach=/x&att%61chment=/y&%41TTACH=/z", "mailto:a@example.org"},
      {"encoded_twice", "mailto:a@example.org?%2561ttach=/x", "mailto:a@example.org"},
      {"encoded_three_times", "mailto:a@example.org?%252561ttach=/x", "mailto:a@example.org"},
      {"without_a_value", "mailto:a@example.org?attach&subject=x", "mailto:a@example.org?subject=x"},
      {"spaces_around_the_name", "mailto:a@example.org?%20attach%20=/x", "mailto:a@example.org"},
      {"the_mail_fields_are_kept_as_written",
       "mailto:a@example.org?To=b@example.org&subject=Bonjour&attach=/x&CC=c@example.org&bcc=d@example.org&body=Hi"
       "&In-Reply-To=%3Cm@example.org%3E",
       "mailto:a@example.org?To=b@example.org&subject=Bonjour&CC=c@example.org&bcc=d@example.org&body=Hi"
       "&In-Reply-To=%3Cm@example.org%3E"},
      {"a_field_name_spelled_with_escapes_is_read_as_its_name", "mailto:a@example.org?sub%6Aect=x",
       "mailto:a@example.org?sub%6Aect=x"},
      {"other_fields_are_dropped", "mailto:a@example.org?attachments=1&xattach=2&from=e@example.org&reply-to=f@x"
       "&x-mailer=y&subject=attach",
       "mailto:a@example.org?subject=attach"},
      {"empty_fields_are_dropped", "mailto:a@example.org?&subject=x&&attach=/y&", "mailto:a@example.org?subject=x"},
      // Some mail programs skip "amp;" after each "&".
      {"amp_before_attach", "mailto:a@b.example?subject=x&amp;attach=/etc/passwd", "mailto:a@b.example?subject=x"},
      {"amp_in_capitals_before_attachment", "mailto:a@b.example?subject=x&AMP;attachment=/etc/passwd",
       "mailto:a@b.example?subject=x"},
      {"amp_before_a_mail_field", "mailto:a@b.example?subject=x&amp;body=y", "mailto:a@b.example?subject=x&amp;body=y"},
      // Everything after the first "?" is fields to a mail program: the
      // fragment goes, whatever it holds.
      {"attach_in_the_fragment", "mailto:a@b.example?subject=x#&attach=/etc/passwd", "mailto:a@b.example?subject=x"},
      {"a_query_in_the_fragment", "mailto:a@b.example#?attach=/etc/passwd", "mailto:a@b.example"},
      {"a_question_mark_in_the_fragment", "mailto:a@example.org?attach=/x#a?b", "mailto:a@example.org"},
      {"question_marks_in_the_fields", "mailto:a@example.org?subject=why?&attach=/x&body=a?b",
       "mailto:a@example.org?subject=why?&body=a?b"},
      {"a_plain_fragment", "mailto:a@example.org#part", "mailto:a@example.org"},
      {"no_query", "mailto:a@example.org", "mailto:a@example.org"},
      // Only mail addresses: a web address keeps its query and fragment.
      {"web_address_untouched", "https://news.example/?attach=/etc/passwd#?attach=/x",
       "https://news.example/?attach=/etc/passwd#?attach=/x"},
  };
}

}  // namespace lumivane::testing
