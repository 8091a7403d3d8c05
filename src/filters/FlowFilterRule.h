#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>

#include "exporters/IExporter.h"

namespace tesc {

/// A conjunction of clauses over record keys; immutable once built.
class FlowFilterRule {
  public:
    /// One comparison of the text or integer stored under a record key.
    class Clause {
      public:
        explicit Clause(const std::string& key);
        virtual bool matches(const shared_ptree& record) const = 0;
        /// The clause as one line at indent level `indent`, without a line break.
        virtual std::string getDescription(unsigned int indent) const = 0;
        virtual ~Clause() = default;

        const std::string& getKey() const { return key; }

      protected:
        /// The text stored under the key, or nullptr when the key is missing.
        const std::string* lookup(const shared_ptree& record) const;
        /// "[str] " or "[int] " plus key and value, indented.
        std::string describe(unsigned int indent, const char* kind, const std::string& value) const;

        std::string key;

      private:
        /// Keys without a separator are looked up directly, which allocates nothing.
        bool isPath;
        boost::property_tree::ptree::path_type path;
    };

    /// The text under the key (empty when missing) equals the value.
    class StringMatchClause : public Clause {
      public:
        StringMatchClause(const std::string& key, const std::string& value);
        bool matches(const shared_ptree& record) const override;
        std::string getDescription(unsigned int indent) const override;

      private:
        std::string value;
    };

    /// The text under the key (empty when missing) begins with the prefix.
    class StringPrefixClause : public Clause {
      public:
        StringPrefixClause(const std::string& key, const std::string& prefix);
        bool matches(const shared_ptree& record) const override;
        std::string getDescription(unsigned int indent) const override;

      private:
        std::string prefix;
    };

    /// The text under the key (empty when missing) ends with the suffix.
    class StringPostfixClause : public Clause {
      public:
        StringPostfixClause(const std::string& key, const std::string& suffix);
        bool matches(const shared_ptree& record) const override;
        std::string getDescription(unsigned int indent) const override;

      private:
        std::string suffix;
    };

    /// The value under the key, read as a signed 32-bit integer (0 when missing
    /// or unreadable), equals the value as 32-bit numbers.
    class IntegerMatchClause : public Clause {
      public:
        IntegerMatchClause(const std::string& key, std::uint32_t value);
        bool matches(const shared_ptree& record) const override;
        std::string getDescription(unsigned int indent) const override;

        /// Reads a signed 32-bit decimal integer with optional surrounding white
        /// space and an optional sign; false when the text is anything else or
        /// out of range.
        static bool readInteger(const std::string& text, std::int32_t& out);

      private:
        std::uint32_t value;
    };

    /// Assembles a rule clause by clause.
    class Builder {
      public:
        Builder();
        /// Appends an integer clause; the value is compared as unsigned 32-bit.
        Builder& add(const char* key, int value);
        /// Appends a string clause: a trailing "*" makes a prefix clause, else a
        /// leading "*" a suffix clause, else an exact clause.
        Builder& add(const char* key, const std::string& value);
        boost::shared_ptr<FlowFilterRule> build();

      private:
        boost::shared_ptr<FlowFilterRule> rule;
    };

    /// True when every clause matches; a rule without clauses matches every record.
    bool matches(const shared_ptree& record) const;
    /// "FilterRule" at level `indent`, then one line per clause one level deeper.
    std::string getDescription(unsigned int indent) const;

    const std::vector<boost::shared_ptr<Clause>>& getClauses() const { return clauses; }

  private:
    std::vector<boost::shared_ptr<Clause>> clauses;
};

}  // namespace tesc
